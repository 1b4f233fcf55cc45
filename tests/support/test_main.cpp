// Test entry: a QApplication on the offscreen platform, then GoogleTest.
#include "host/main_thread.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nothing under test may reach the real update server.
    if (!qEnvironmentVariableIsSet("KORVEX_UPDATE_URL")) qputenv("KORVEX_UPDATE_URL", "http://127.0.0.1:1/");
    QApplication app(argc, argv);
    // Hand-overs to the main thread through the launcher's own queue from
    // the start, as the launcher's are once its client exists: what a
    // worker did before one is then seen to happen before it (Qt's queue
    // locks with futexes ThreadSanitizer does not see).
    korvex::host::primeMainQueue();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
