// Test entry point: a QApplication on the offscreen platform, then every GoogleTest case.
#include <cstdlib>

#include <QApplication>

#include <gtest/gtest.h>

#include "platform/child_process.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // A write to a dead child fails with EPIPE instead of ending the test program.
    brisora::child::ignore_sigpipe();
    // Widgets need an application; engine tests do not mind one.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
