// Child processes started from an argument list: pipes, time limits, kill and reap, and a registry for exit.
#pragma once

// standard library
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// system
#include <sys/types.h>

// ours
#include "engine/core.h"

namespace brisora::child {

/// Where one of a child's standard streams goes. Every descriptor made here is close-on-exec,
/// so a child started by another thread never inherits it.
enum class Stdio {
    Null,      // /dev/null
    Pipe,      // a pipe to this process (write_in / read_out, or captured while waiting)
    TempFile,  // an anonymous temporary file, read back with out_text / err_text
};

struct Options {
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    /// Bytes to enlarge the pipes to (F_SETPIPE_SZ; 0 keeps the default). A failure is ignored.
    int pipe_size = 0;
};

/// How a child ended.
struct ExitStatus {
    bool exited = false;  // ended by itself through exit
    int code = -1;        // its exit code when `exited`
    int signal = 0;       // the signal that ended it, else 0
    bool ok() const { return exited && code == 0; }
};

/// A running program has overrun its time limit; it has been killed and reaped.
class TimedOut : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

struct RunResult;

/// One child process. Started with posix_spawn (no shell, no fork), an empty signal mask and
/// the default SIGPIPE; registered for `kill_all` while alive. The destructor kills and reaps a
/// child still running. One thread drives a handle; `kill` and `kill_all` may come from others.
class Child {
public:
    /// Starts argv[0] (searched on PATH when it has no slash). Throws IoError with the system's
    /// text when a stream or the process cannot be made.
    Child(const std::vector<std::string>& argv, const Options& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return _pid; }
    /// The parent's end of the stdin / stdout pipe, or -1.
    int in_fd() const { return _in; }
    int out_fd() const { return _out; }

    /// Writes every byte to the child's stdin, looping over partial writes and EINTR.
    /// Throws IoError (errno_value EPIPE when the child is gone). With `abort`, a write that
    /// waits for room gives up within 0.2 s of the flag being set (EPIPE too): a killed child's
    /// own children may still hold the pipe open.
    void write_in(const void* data, std::size_t size, const std::atomic<bool>* abort = nullptr);
    /// Closes the stdin pipe: the child sees the end of its input. Errors are ignored.
    void close_in();
    /// Reads until `size` bytes came or the stream ended; returns the bytes read.
    /// Throws IoError on a read error.
    std::size_t read_out(void* data, std::size_t size);
    /// Closes the stdout pipe.
    void close_out();

    /// Waits at most `timeout` seconds (below 0: no limit) for the child to end, draining the
    /// captured pipes meanwhile, without spinning. True when it has ended (and is reaped).
    bool wait(double timeout);
    /// True while the child has not ended (reaps it when it has).
    bool running();
    /// Kills the child (SIGKILL) and reaps it; nothing when it has ended already.
    void kill();
    /// True once `kill` sent the signal (the end was ours).
    bool killed() const { return _killed; }
    /// How it ended; meaningful once `wait` returned true or after `kill`.
    ExitStatus status() const { return _status; }

    /// The stdout / stderr text: what a captured pipe gave so far, or the temporary file's content.
    std::string out_text();
    std::string err_text();

private:
    friend void kill_all();
    friend RunResult run(const std::vector<std::string>&, Options, double, std::string_view);
    bool _reap(bool block);
    void _signal_kill();
    void _drain(int fd, std::string& into);
    bool _pump(double timeout, std::string_view input, std::size_t* fed);

    std::mutex _mutex;  // guards the reap and the kill, which kill_all may do from another thread

    pid_t _pid = -1;
    int _pidfd = -1;
    int _in = -1, _out = -1, _err = -1;   // pipes (parent's ends) or temporary files
    Stdio _out_kind = Stdio::Null, _err_kind = Stdio::Null;
    std::string _out_buf, _err_buf;
    bool _reaped = false;
    std::atomic<bool> _killed{false};
    ExitStatus _status;
};

struct RunResult {
    ExitStatus status;
    std::string out;
    std::string err;
};

/// Runs a program to its end: `input` is fed to its stdin (a pipe) while its captured streams
/// are drained. Throws IoError when it cannot start, TimedOut after killing it past `timeout`
/// seconds (below 0: no limit).
RunResult run(const std::vector<std::string>& argv, Options options, double timeout,
              std::string_view input = {});

/// Starts a program that outlives the caller's interest (an installer): not registered, never
/// killed, reaped in the background. Returns its pid; throws IoError when it cannot start.
pid_t start_detached(const std::vector<std::string>& argv);

/// Kills and reaps every registered child; for the program's exit. Any thread.
void kill_all();
/// Children started by `Child` since the program began (tests count FFmpeg runs with it).
long started_count();
/// Ignores SIGPIPE process-wide, so a write to a dead child fails with EPIPE instead.
void ignore_sigpipe();

}  // namespace brisora::child
