// Test entry point for programs without Qt: every GoogleTest case, nothing else.
#include <gtest/gtest.h>

#include "platform/child_process.h"

int main(int argc, char** argv) {
    // As the program and the Qt entry point do: a write to a dead child fails with EPIPE
    // instead of ending the test program.
    brisora::child::ignore_sigpipe();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
