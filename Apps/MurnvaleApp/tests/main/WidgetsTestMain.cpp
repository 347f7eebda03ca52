// The view tests' main: a widgets application object (offscreen unless a
// display is given), then every test.
#include <gtest/gtest.h>

#include <QApplication>

#include "main/PrivateSettings.h"
#include "murnvale/sharedprotocol/Defaults.h"

int main(int argc, char** argv) {
    murnvale::app::testing::PrivateSettingsFolder settings;
    murnvale::setProgramName("MurnvaleAppTests");
    // Offscreen unless the caller chose a platform (the screenshot tests run under Xvfb).
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
