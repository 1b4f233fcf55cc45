// Starting the installed game with "--launcher"; the launcher quits once it runs.
#include "engine/updater.h"

#include "engine/texts.h"
#include "host/main_thread.h"
#include "host/process.h"

#include <QCoreApplication>
#include <QPointer>

namespace korvex {

void Updater::play() {
    if (!installed_) return;
    const QString bundle = DataLayout{root()}.bundleDir(installed_->app);
    setPhase(Phase::launching);
    setStatus(texts::launching);
    const std::optional<Error> error = host::startBundle(bundle, {QStringLiteral("--launcher")});
    // The outcome is handled on a later turn of the main loop, as a completion.
    host::onMainThread(
        this,
        [this, error] {
            if (error) {
                setPhase(Phase::ready);
                setStatus(texts::launchFailed + texts::describe(*error));
                setDetail(headless_ ? texts::verifyHintHeadless : texts::verifyHint);  // the one place a check is suggested
            } else {
                quit();
            }
        });
}

}  // namespace korvex
