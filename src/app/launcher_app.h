// The application: one fixed-size window "Тессаравель" showing the one Updater
// of the process, made when the window's content is first built.
#pragma once

#include <memory>

namespace korvex {

class Updater;
class LauncherView;

class LauncherApp {
public:
    LauncherApp();
    ~LauncherApp();
    // Builds and shows the window; the view starts the run when it is shown.
    LauncherView* openWindow();
    Updater& updater();

private:
    std::unique_ptr<Updater> updater_;
    std::unique_ptr<LauncherView> window_;
};

}  // namespace korvex
