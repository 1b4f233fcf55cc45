#include "host/metered.h"

#include <QNetworkInformation>

namespace korvex::host {

bool connectionIsMetered() {
    // Loaded once; a system with no backend for the feature answers no.
    static const bool loaded = QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Metered);
    return loaded && QNetworkInformation::instance() && QNetworkInformation::instance()->isMetered();
}

}  // namespace korvex::host
