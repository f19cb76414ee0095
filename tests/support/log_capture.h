// Tests that read log lines: the log set up afresh, at the debug level, in a temporary folder.
#pragma once

// standard library
#include <cstdlib>
#include <string>

// ours
#include "foundation/logging_setup.h"
#include "support/test_util.h"

namespace brisora::test {

class LogCapture {
public:
    LogCapture() {
        logging::_reset_for_tests();
        ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
        logging::setup_logging(logging::Level::Debug);
    }
    ~LogCapture() {
        logging::_reset_for_tests();
        ::unsetenv("LOCALAPPDATA");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    /// What was logged so far (the file sink writes each record whole).
    std::string text() const {
        const auto path = dir.path() / "Brisora" / "brisora.log";
        return std::filesystem::exists(path) ? read_file(path) : std::string();
    }
    bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }

    TempDir dir;
};

}  // namespace brisora::test
