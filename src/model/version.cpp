// The launcher's own version, compiled per executable so that one build can
// also produce the next launcher for release tests.
#include "model/settings.h"

namespace korvex {
const qint64 launcherVersion = KORVEX_LAUNCHER_VERSION;
}
