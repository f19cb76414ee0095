// The process's diagnostics log (rotating file plus stderr) and the crash log of native faults.
#pragma once

// standard library
#include <cstdarg>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace brisora::logging {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

inline constexpr const char* APP_NAME = "Brisora";
inline constexpr const char* LOG_FILE = "brisora.log";
inline constexpr long MAX_BYTES = 1'000'000;
inline constexpr int BACKUP_COUNT = 3;

/// A named logger; cheap to copy. Every record at the root threshold or above reaches
/// the file sink and stderr. Thread-safe: any thread may log at any time, even before
/// setup_logging (records then go to stderr only).
class Logger {
public:
    explicit Logger(std::string name) : _name(std::move(name)) {}
    const std::string& name() const { return _name; }

    void debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void info(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void warning(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void critical(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void log(Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
    void vlog(Level level, const char* fmt, va_list args) const;
    /// The message, then the exception's kind and text on the following lines.
    void exception(Level level, const std::string& message, const std::exception& error) const;

private:
    std::string _name;
};

/// The log folder: $LOCALAPPDATA when set and not empty, else $XDG_STATE_HOME, else
/// ~/.local/state; "Brisora" under it. Creates nothing.
std::filesystem::path log_dir();
std::filesystem::path log_file_path();

/// Sets the process up once; returns the log file's path, or none when the file sink
/// could not be made (records still reach stderr). A second call changes nothing.
std::optional<std::filesystem::path> setup_logging(Level level = Level::Info);

/// Uncaught C++ exceptions are logged as "Uncaught exception" on the logger "brisora",
/// then handed to the previous terminate handler; then arms the native crash dump.
void install_excepthook();

/// The text one record takes in both sinks (without the line end); for tests.
std::string format_record(Level level, const std::string& logger, const std::string& message);

/// Flushes and closes the file sink (the last step of the program).
void shutdown_logging();

/// Forgets every set-up so a test can set up again. Not for the program.
void _reset_for_tests();

}  // namespace brisora::logging
