#include "app/launcher_app.h"

#include "host/metered.h"

#include "app/launcher_view.h"
#include "engine/texts.h"
#include "engine/updater.h"

namespace korvex {

LauncherApp::LauncherApp() = default;
LauncherApp::~LauncherApp() {
    window_.reset();
    updater_.reset();
}

Updater& LauncherApp::updater() {
    if (!updater_) {
        updater_ = std::make_unique<Updater>();
        // The window asks before it downloads over a connection that costs by the byte.
        updater_->setMeteredCheck(&host::connectionIsMetered);
    }
    return *updater_;
}

LauncherView* LauncherApp::openWindow() {
    if (!window_) {
        window_ = std::make_unique<LauncherView>(&updater());
        window_->setWindowTitle(texts::windowTitle);
    }
    window_->show();
    return window_.get();
}

}  // namespace korvex
