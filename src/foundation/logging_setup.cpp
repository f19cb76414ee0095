// The process's diagnostics log (rotating file plus stderr) and the crash log of native faults.
#include "foundation/logging_setup.h"

// standard library
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <typeinfo>

// system
#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// ours
#include "engine/core.h"

namespace brisora::logging {
namespace {

// ---- state --------------------------------------------------------------

struct FileSink {
    // Null before set-up, after shutdown, or when a reopen during rotation failed; emit() then
    // skips the file and goes on to stderr.
    std::FILE* file = nullptr;
    std::filesystem::path path;
    // Bytes in the current log, including what earlier runs left there, so the limit applies
    // across restarts.
    long size = 0;
};

std::mutex g_mutex;  // one whole record at a time, rotation included
bool g_configured = false;
bool g_stderr_sink = false;  // before set-up, records still reach stderr
std::atomic<Level> g_level{Level::Info};  // read before the lock by every logging thread
FileSink g_sink;

// ---- small helpers ------------------------------------------------------

const char* level_name(Level level) {
    switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
    }
    return "INFO";
}

// printf in the C locale, whatever LC_NUMERIC the GUI toolkit set.
std::string vformat(const char* fmt, va_list args) {
    // Made once and kept for the life of the process. If it cannot be made, the thread's own
    // locale stays in force.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // uselocale changes the calling thread only, so the GUI thread keeps its decimal comma while
    // another thread formats 1.5 as "1.5".
    locale_t old = c_locale ? uselocale(c_locale) : nullptr;
    // The first pass uses up its va_list, so it gets a copy and `args` stays fresh for the second
    // pass a long message needs.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string out;
    if (n < 0) {
        out = fmt;
    } else if (std::size_t(n) < sizeof small) {
        // n leaves out the terminating zero: 511 characters fit in the buffer, 512 do not and take
        // the branch below.
        out.assign(small, std::size_t(n));
    } else {
        // One byte more for the zero vsnprintf writes; the last resize drops it again.
        out.resize(std::size_t(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(std::size_t(n));
    }
    if (old) uselocale(old);
    return out;
}

std::string now_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // Records are formatted before emit() takes the lock, so several threads can be here at once;
    // localtime's shared result would be overwritten between them.
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Renames .2 → .3, .1 → .2, log → .1 and reopens an empty log; never throws.
void rotate_locked() {
    // The caller holds g_mutex and the file is open.
    std::fclose(g_sink.file);
    g_sink.file = nullptr;
    const std::string base = g_sink.path.string();
    // Highest number first: with three backups i is 2, then 1, so .2 has moved to .3 before .1
    // takes its place. Going upwards would overwrite .2 before it was moved.
    for (int i = BACKUP_COUNT - 1; i >= 1; --i) {
        const std::string from = base + "." + std::to_string(i);
        const std::string to = base + "." + std::to_string(i + 1);
        if (::access(from.c_str(), F_OK) == 0) {
            std::remove(to.c_str());
            std::rename(from.c_str(), to.c_str());
        }
    }
    const std::string first = base + ".1";
    std::remove(first.c_str());
    std::rename(base.c_str(), first.c_str());
    // "e": close-on-exec, so FFmpeg and other children never inherit the log.
    g_sink.file = std::fopen(base.c_str(), "abe");
    g_sink.size = 0;
}

void emit(Level level, const std::string& logger, const std::string& message) {
    // Checked here as well as in vlog(), because Logger::exception() comes straight to this
    // function.
    if (int(level) < int(g_level.load(std::memory_order_relaxed))) return;
    // Built outside the lock to keep the locked part short; two threads' records may therefore
    // land slightly out of time order.
    std::string line = format_record(level, logger, message);
    line += '\n';
    std::lock_guard lock(g_mutex);
    if (g_sink.file) {
        // An empty log is not rotated, so a record larger than the limit is still written whole.
        // Otherwise rotation comes before the write: at 999,950 bytes a 50-byte line reaches
        // 1,000,000 and starts a new file.
        if (g_sink.size > 0 && g_sink.size + long(line.size()) >= MAX_BYTES) rotate_locked();
        // Asked again because rotation leaves a null file when the log cannot be reopened.
        if (g_sink.file) {
            if (std::fwrite(line.data(), 1, line.size(), g_sink.file) == line.size()) {
                g_sink.size += long(line.size());
                // Flushed record by record, so a crash of the process does not take buffered lines
                // with it.
                std::fflush(g_sink.file);
            }
        }
    }
    if (g_stderr_sink || !g_configured) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

// ---- native crash dump --------------------------------------------------

int g_crash_fd = -1;
// Set to 1 by on_fatal() before it signals a thread, and taken down by that thread once its stack
// is written.
std::atomic<int> g_dump_pending{0};
// Never cleared: the first fatal signal writes the dump, later ones skip it.
std::atomic<bool> g_dumping{false};
int g_dump_signal = SIGUSR2;  // a real-time signal once armed
const int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Indexed by signal number, and filled when the fatal handlers are installed.
struct sigaction g_previous[32];

void write_all(int fd, const char* s, std::size_t n) {
    // write() may take only part of the bytes, so the rest is offered again; an error ends the
    // attempt, as a crashing process has nowhere to report it.
    while (n > 0) {
        ssize_t k = ::write(fd, s, n);
        if (k <= 0) return;
        s += k;
        n -= std::size_t(k);
    }
}
void write_str(int fd, const char* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    write_all(fd, s, n);
}
void write_num(int fd, long v) {
    char buf[24];
    // Digits are filled in from the end of the buffer backwards, without printf, which must not be
    // called from a signal handler.
    int i = sizeof buf;
    bool neg = v < 0;
    // Negated as unsigned, because -LONG_MIN does not fit in a long; -5 gives 5 here.
    unsigned long u = neg ? 0UL - (unsigned long)v : (unsigned long)v;
    // The body runs at least once, so 0 prints as "0"; stopping at index 1 keeps a place for the
    // sign.
    do { buf[--i] = char('0' + u % 10); u /= 10; } while (u && i > 1);
    if (neg) buf[--i] = '-';
    write_all(fd, buf + i, sizeof buf - std::size_t(i));
}

// Only async-signal-safe code from here on: strsignal may take a lock and allocate under a
// translated locale, and a crash inside malloc would then hang instead of writing the log.
const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    }
    return "signal";
}

// A thread id from /proc; -1 for anything but digits.
long parse_decimal(const char* s) {
    if (!*s) return -1;
    long v = 0;
    for (; *s; ++s) {
        // The limit on v is tested before multiplying, so v * 10 + 9 still fits. "4217" grows
        // through 4, 42 and 421; "12a" gives -1.
        if (*s < '0' || *s > '9' || v > (LONG_MAX - 9) / 10) return -1;
        v = v * 10 + (*s - '0');
    }
    return v;
}

void dump_own_stack(int fd, const char* title) {
    write_str(fd, "\nThread ");
    write_num(fd, long(::syscall(SYS_gettid)));
    write_str(fd, title);
    write_str(fd, " (most recent call first):\n");
    // Deeper stacks lose their outermost calls. The symbols go straight to the descriptor, since
    // backtrace_symbols would allocate.
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
}

void on_dump_request(int) {
    // The interrupted code may be about to look at errno, so the handler puts it back.
    int saved = errno;
    if (g_crash_fd >= 0) dump_own_stack(g_crash_fd, "");
    // Counted down only after the stack is written, since on_fatal() moves to the next thread as
    // soon as this reaches 0.
    g_dump_pending.fetch_sub(1);
    errno = saved;
}

void on_fatal(int sig, siginfo_t*, void*) {
    int saved = errno;
    if (!g_dumping.exchange(true) && g_crash_fd >= 0) {
        const int fd = g_crash_fd;
        write_str(fd, "\nFatal signal ");
        write_num(fd, sig);
        write_str(fd, " (");
        write_str(fd, signal_name(sig));
        write_str(fd, ")\n");
        dump_own_stack(fd, " (crashed)");
        // Ask every other thread for its stack, one at a time so the lines never mix.
        const pid_t pid = ::getpid();
        const long self = long(::syscall(SYS_gettid));
        int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY);
        if (dir >= 0) {
            char buf[4096];
            for (;;) {
                // The directory is read by raw system call because opendir allocates, and the
                // crash may have happened inside malloc.
                long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
                if (n <= 0) break;
                for (long off = 0; off < n;) {
                    auto* d = reinterpret_cast<struct dirent64*>(buf + off);
                    // Entries vary in length; stepping on before the checks lets each `continue`
                    // below go to the next one.
                    off += d->d_reclen;
                    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
                    const long tid = parse_decimal(d->d_name);
                    if (tid < 0 || tid == self) continue;
                    // Stored before the signal is sent: a quick thread could otherwise count down
                    // first, and the wait would then run its full length.
                    g_dump_pending.store(1);
                    if (::syscall(SYS_tgkill, pid, tid, g_dump_signal) != 0) continue;
                    const struct timespec ms{0, 1'000'000};
                    // About two seconds at most (2000 waits of 1 ms), so a thread that blocks the
                    // signal cannot hold up the dump for good.
                    for (int spin = 0; spin < 2000 && g_dump_pending.load() > 0; ++spin) ::nanosleep(&ms, nullptr);
                }
            }
            ::close(dir);
        }
        ::fsync(fd);
    }
    // Hand the fault to what was there before (usually the default: end the process).
    sigaction(sig, &g_previous[sig], nullptr);
    // The signal stays blocked while its handler runs, so the raise below takes effect under the
    // restored action once on_fatal() returns.
    errno = saved;
    ::raise(sig);
}

// An early return comes before any handler is installed, so without a writable crash log the
// signals keep their former actions.
void enable_native_crash_dump() {
    std::error_code ec;
    std::filesystem::create_directories(log_dir(), ec);
    if (ec) return;
    const std::string path = (log_dir() / "crash.log").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string header = "\n--- process " + std::to_string(::getpid()) + " started ---\n";
    if (::write(fd, header.data(), header.size()) != ssize_t(header.size())) {
        ::close(fd);
        return;
    }
    // backtrace() loads libgcc lazily; do it now, not inside a signal handler.
    void* warm[4];
    ::backtrace(warm, 4);
    // Set before the handlers are installed, which read it, and left open for the rest of the
    // process.
    g_crash_fd = fd;
    // This thread's own; every thread the program starts sets up its own as it begins.
    use_thread_signal_stack();

    // SIGRTMIN is found at run time under glibc, so this cannot be a constant.
    g_dump_signal = SIGRTMIN + 3;
    struct sigaction req{};
    req.sa_handler = on_dump_request;
    req.sa_flags = SA_RESTART;
    sigemptyset(&req.sa_mask);
    // Installed before the fatal handlers, because the default action of this signal would end the
    // process as soon as on_fatal() sent it.
    sigaction(g_dump_signal, &req, nullptr);

    struct sigaction fatal{};
    fatal.sa_sigaction = on_fatal;
    // SA_ONSTACK runs the handler on the thread's alternate stack; after a stack overflow the
    // normal one has no room for it.
    fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&fatal.sa_mask);
    for (int sig : FATAL_SIGNALS) sigaction(sig, &fatal, &g_previous[sig]);
}

std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
    // Null when terminate was called without an exception, for example by destroying a joinable
    // thread; nothing is logged then.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            Logger("brisora").exception(Level::Critical, "Uncaught exception", e);
        } catch (...) {
            Logger("brisora").critical("Uncaught exception\nunknown exception");
        }
    }
    // A terminate handler must not return, so abort() follows. Its SIGABRT reaches on_fatal() when
    // the crash dump is armed, which adds the stacks.
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

}  // namespace

// ---- public -------------------------------------------------------------

std::string format_record(Level level, const std::string& logger, const std::string& message) {
    std::string name = level_name(level);
    // Padded to the width of "WARNING", so "INFO" gets three spaces; "CRITICAL" is one longer and
    // shifts its line.
    if (name.size() < 7) name.append(7 - name.size(), ' ');
    return now_text() + " " + name + " " + logger + ": " + message;
}

void Logger::vlog(Level level, const char* fmt, va_list args) const {
    // Tested before formatting, so a record below the threshold costs little more than this
    // comparison.
    if (int(level) < int(g_level.load(std::memory_order_relaxed))) return;
    try {
        emit(level, _name, vformat(fmt, args));
    } catch (...) {
        // A record that cannot be written is lost; the caller never hears of it.
    }
}

// A `...` cannot be passed on to another function, so each method opens its own va_list for
// vlog().
#define BRISORA_LOG_METHOD(method, lvl)                  \
    void Logger::method(const char* fmt, ...) const {    \
        va_list args;                                    \
        va_start(args, fmt);                             \
        vlog(lvl, fmt, args);                            \
        va_end(args);                                    \
    }
BRISORA_LOG_METHOD(debug, Level::Debug)
BRISORA_LOG_METHOD(info, Level::Info)
BRISORA_LOG_METHOD(warning, Level::Warning)
BRISORA_LOG_METHOD(error, Level::Error)
BRISORA_LOG_METHOD(critical, Level::Critical)
#undef BRISORA_LOG_METHOD

void Logger::log(Level level, const char* fmt, ...) const {
    va_list args;
    va_start(args, fmt);
    vlog(level, fmt, args);
    va_end(args);
}

void Logger::exception(Level level, const std::string& message, const std::exception& error) const {
    int status = 0;
    // typeid on the reference gives the class actually thrown, such as std::out_of_range. The
    // returned buffer comes from malloc, hence the free below; on failure the mangled name is
    // used.
    char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    std::string kind = status == 0 && demangled ? demangled : typeid(error).name();
    std::free(demangled);
    try {
        // Sent without vformat(), so a '%' in the exception's text is printed as it stands.
        emit(level, _name, message + "\n" + kind + ": " + error.what());
    } catch (...) {
    }
}

std::filesystem::path log_dir() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local) return std::filesystem::path(local) / APP_NAME;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state) return std::filesystem::path(state) / APP_NAME;
    const char* home = std::getenv("HOME");
    // Without HOME the folder is relative to the working directory.
    std::filesystem::path base = home && *home ? std::filesystem::path(home) : std::filesystem::path(".");
    return base / ".local" / "state" / APP_NAME;
}

std::filesystem::path log_file_path() { return log_dir() / LOG_FILE; }

std::optional<std::filesystem::path> setup_logging(Level level) {
    std::lock_guard lock(g_mutex);
    if (g_configured) return log_file_path();
    g_configured = true;
    g_level.store(level);
    std::optional<std::filesystem::path> result;
    std::error_code ec;
    std::filesystem::create_directories(log_dir(), ec);
    if (!ec) {
        const auto path = log_file_path();
        if (std::FILE* f = std::fopen(path.c_str(), "abe")) {
            g_sink.file = f;
            g_sink.path = path;
            // Moves to the end so that ftell gives the size of what is already there.
            std::fseek(f, 0, SEEK_END);
            g_sink.size = std::ftell(f);
            result = path;
        }
    }
    g_stderr_sink = true;
    return result;
}

void install_excepthook() {
    g_previous_terminate = std::set_terminate(on_terminate);
    enable_native_crash_dump();
}

void shutdown_logging() {
    std::lock_guard lock(g_mutex);
    // Closing flushes. The sink is then reset, so a second call finds nothing to close.
    if (g_sink.file) std::fclose(g_sink.file);
    g_sink = FileSink{};
}

void _reset_for_tests() {
    // Called before the lock below, because it takes g_mutex itself and a std::mutex cannot be
    // locked twice by one thread.
    shutdown_logging();
    std::lock_guard lock(g_mutex);
    g_configured = false;
    g_stderr_sink = false;
    g_level.store(Level::Info);
}

}  // namespace brisora::logging
