// Test entry: a QApplication on the offscreen platform, then GoogleTest.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nothing under test may reach the real update server.
    if (!qEnvironmentVariableIsSet("KORVEX_UPDATE_URL")) qputenv("KORVEX_UPDATE_URL", "http://127.0.0.1:1/");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
