// Linux child processes: posix_spawn, close-on-exec pipes and O_TMPFILE files, pidfd + poll waits.
#include "platform/child_process.h"

// standard library
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

// system
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts programs with posix_spawn, feeds and drains their streams, waits with poll and ends them.
// A Child makes its streams, spawns, closes this process's copies of the child's ends and enters
// itself in a registry under that registry's lock. wait and run go through _pump, which alternates
// a non-blocking _reap with a poll over the pidfd and the pipes. _reap and _signal_kill share the
// child's mutex and the _reaped flag, so no signal goes to a pid already collected. Where both
// locks are held, the registry's is taken first. A detached start bypasses Child and the registry.
extern char** environ;

namespace brisora::child {

// ---- state ----------------------------------------------------------------

struct Registry {
    std::mutex mutex;
    // Plain pointers, not owners: the constructor adds one and the destructor removes it, both
    // under the mutex.
    std::set<Child*> live;
};

namespace {

Registry& registry() {
    // Built on first use, so it does not depend on the order in which static objects are
    // initialised.
    static Registry r;
    return r;
}

std::atomic<long> g_started{0};

// ---- small helpers ----------------------------------------------------------

[[noreturn]] void throw_errno(const std::string& what, int err) {
    throw IoError(what + ": " + std::strerror(err), err);
}

// Resets the descriptor to -1, so closing twice does nothing and cannot hit a number that has
// since been reused.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Returns -1 on kernels or headers without the call; _pump then polls on a short interval and
// _reap waits by pid.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int pidfd_kill(int pidfd) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
#else
    (void)pidfd;
    errno = ENOSYS;
    return -1;
#endif
}

int open_null() {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open /dev/null", errno);
    return fd;
}

/// An anonymous file in the temporary folder; never has a name, so nothing is left behind.
int open_temp() {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string dir = env && *env ? env : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Some file systems lack O_TMPFILE: a named file removed at once does the same.
    std::string tmpl = dir + "/brisora_child_XXXXXX";
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) throw_errno("cannot create a temporary file in \"" + dir + "\"", errno);
    ::unlink(tmpl.c_str());
    return fd;
}

std::string read_whole(int fd) {
    std::string text;
    char buf[65536];
    off_t pos = 0;
    for (;;) {
        // pread takes its own position, so reading leaves alone the file offset that the child's
        // duplicated descriptor shares.
        ssize_t n = ::pread(fd, buf, sizeof buf, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, std::size_t(n));
        pos += n;
    }
    return text;
}

void set_nonblock(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

/// Descriptors of one stream: the child's end (dup'ed onto 0/1/2) and the parent's end.
struct Ends {
    int child = -1;
    int parent = -1;
};

// child_reads is true for stdin and picks which pipe end the child gets. The null device has no
// parent end, so that stays -1.
Ends make_stream(Stdio kind, bool child_reads, int pipe_size) {
    Ends e;
    if (kind == Stdio::Null) {
        e.child = open_null();
    } else if (kind == Stdio::TempFile) {
        e.child = open_temp();
        // A second descriptor for the same file: the child's end is closed after the spawn, and
        // this one remains for reading the text back.
        e.parent = ::fcntl(e.child, F_DUPFD_CLOEXEC, 0);
        if (e.parent < 0) {
            // Saved first, because close may overwrite errno.
            int err = errno;
            close_fd(e.child);
            throw_errno("cannot duplicate a descriptor", err);
        }
    } else {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw_errno("cannot create a pipe", errno);
        // Either end will do, since both refer to the same pipe buffer.
        if (pipe_size > 0) ::fcntl(p[0], F_SETPIPE_SZ, pipe_size);
        e.child = child_reads ? p[0] : p[1];
        e.parent = child_reads ? p[1] : p[0];
    }
    return e;
}

/// A child starts with no signal blocked and SIGPIPE at its default, whatever this process set.
void init_attributes(posix_spawnattr_t& attr, short extra_flags) {
    posix_spawnattr_init(&attr);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

// Uses the steady clock, so a change of the system time does not move a time limit.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// ---- one child ----------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const Options& options) {
    // argv[0] is read below as the program name, so an empty list has to stop here.
    if (argv.empty()) throw IoError("no program to start");
    Ends in, out, err;
    // Works at any stage: ends not yet made or already closed are -1 and are skipped.
    auto cleanup = [&] {
        for (Ends* e : {&in, &out, &err}) {
            close_fd(e->child);
            close_fd(e->parent);
        }
    };
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    try {
        in = make_stream(options.in, true, options.pipe_size);
        out = make_stream(options.out, false, options.pipe_size);
        err = make_stream(options.err, false, options.pipe_size);
    } catch (...) {
        cleanup();
        throw;
    }

    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the target, so only 0, 1 and 2 reach the child.
    posix_spawn_file_actions_adddup2(&actions, in.child, 0);
    posix_spawn_file_actions_adddup2(&actions, out.child, 1);
    posix_spawn_file_actions_adddup2(&actions, err.child, 2);
    // Descriptors the program inherited without close-on-exec stay out of the child too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    init_attributes(attr, 0);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer to the caller's strings, which stay in place during the spawn call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // The registry lock keeps kill_all from missing a child that is being born.
    std::lock_guard lock(registry().mutex);
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // This process must give up the child's ends: while it held the write end of stdout, a read
    // would not see the end of the stream.
    close_fd(in.child);
    close_fd(out.child);
    close_fd(err.child);
    // posix_spawnp returns its error number instead of setting errno, so rc goes into the message.
    if (rc != 0) {
        cleanup();
        throw_errno("cannot start \"" + argv[0] + "\"", rc);
    }
    ++g_started;
    _pid = pid;
    _pidfd = pidfd_open(pid);
    _in = in.parent;
    _out = out.parent;
    _err = err.parent;
    _out_kind = options.out;
    _err_kind = options.err;
    registry().live.insert(this);
}

// The child is ended before it leaves the registry, and taking the registry lock waits for a
// kill_all still using this pointer. The pidfd is closed last because kill_all may signal through
// it.
Child::~Child() {
    kill();
    {
        std::lock_guard lock(registry().mutex);
        registry().live.erase(this);
    }
    close_fd(_in);
    close_fd(_out);
    close_fd(_err);
    close_fd(_pidfd);
}

void Child::write_in(const void* data, std::size_t size, const std::atomic<bool>* abort) {
    if (_in < 0) throw IoError("the child's input is closed", EPIPE);
    // A blocking write could sleep in a full pipe without looking at the flag; non-blocking, it
    // returns EAGAIN and the poll below wakes every 200 ms.
    if (abort) set_nonblock(_in);
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        if (abort && abort->load()) throw IoError("the child was stopped", EPIPE);
        ssize_t n = ::write(_in, p, std::min<std::size_t>(size, SSIZE_MAX));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd pfd{_in, POLLOUT, 0};
                ::poll(&pfd, 1, abort ? 200 : -1);
                continue;
            }
            throw_errno("cannot write to the child", errno);
        }
        // A pipe may take part of the data: if 4096 of 10000 bytes go in, the loop goes on with
        // the remaining 5904.
        p += n;
        size -= std::size_t(n);
    }
}

void Child::close_in() { close_fd(_in); }
void Child::close_out() { close_fd(_out); }

std::size_t Child::read_out(void* data, std::size_t size) {
    // A temporary file also has a parent descriptor in _out, but its text is read through
    // out_text.
    if (_out < 0 || _out_kind != Stdio::Pipe) return 0;
    auto* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(_out, p + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot read from the child", errno);
        }
        if (n == 0) break;
        got += std::size_t(n);
    }
    return got;
}

// Returns true once the child is collected, and stores its status just once. With block set it
// holds the mutex while waiting, so kill sends the signal first.
bool Child::_reap(bool block) {
    std::lock_guard lock(_mutex);
    if (_reaped) return true;
    // Zeroed because WNOHANG reports a child still running as success with si_pid left at 0.
    siginfo_t info{};
    int r;
    // Through the pidfd where there is one: immune to the pid being reused.
    do {
        r = _pidfd >= 0 ? ::waitid(idtype_t(P_PIDFD), id_t(_pidfd), &info, WEXITED | (block ? 0 : WNOHANG))
                        : ::waitid(P_PID, id_t(_pid), &info, WEXITED | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return false;  // still running
    _reaped = true;
    // The wait itself failed, so the real ending is unknown; it is recorded as a SIGKILL, which
    // makes ok() false.
    if (r < 0) _status = ExitStatus{false, -1, SIGKILL};
    else if (info.si_code == CLD_EXITED) _status = ExitStatus{true, info.si_status, 0};
    else _status = ExitStatus{false, -1, info.si_status};
    return true;
}

// Reads until the end of the stream or an error. _pump makes the pipe non-blocking first, so an
// empty pipe ends the loop with EAGAIN instead of stalling it.
void Child::_drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        into.append(buf, std::size_t(n));
    }
}

// Returns true once the child is reaped, false when the limit passes with it still running; it
// does not kill. A null fed leaves stdin alone; otherwise *fed counts the input bytes already
// written.
bool Child::_pump(double timeout, std::string_view input, std::size_t* fed) {
    const auto t0 = std::chrono::steady_clock::now();
    int out = _out_kind == Stdio::Pipe ? _out : -1;
    int err = _err_kind == Stdio::Pipe ? _err : -1;
    if (out >= 0) set_nonblock(out);
    if (err >= 0) set_nonblock(err);
    if (fed && _in >= 0) set_nonblock(_in);
    for (;;) {
        // Checked before the limit, so a child that has ended gives true even with a timeout of 0.
        if (_reap(false)) break;
        pollfd fds[4];
        int n = 0;
        int i_out = -1, i_err = -1, i_in = -1;
        if (_pidfd >= 0) fds[n++] = {_pidfd, POLLIN, 0};
        if (out >= 0) { i_out = n; fds[n++] = {out, POLLIN, 0}; }
        if (err >= 0) { i_err = n; fds[n++] = {err, POLLIN, 0}; }
        if (fed && _in >= 0) { i_in = n; fds[n++] = {_in, POLLOUT, 0}; }
        int wait_ms = -1;
        if (timeout >= 0) {
            double left = timeout - seconds_since(t0);
            if (left <= 0) return false;
            // One extra millisecond keeps the wait from ending just short of the limit: 0.3 s left
            // gives 301 ms. The cap keeps the value within int.
            wait_ms = int(std::min(left * 1000.0 + 1.0, double(INT_MAX)));
        }
        // Without a pidfd (old kernels) the exit is looked at every 20 ms.
        if (_pidfd < 0 && (wait_ms < 0 || wait_ms > 20)) wait_ms = 20;
        int r = ::poll(fds, nfds_t(n), wait_ms);
        if (r < 0 && errno != EINTR) throw_errno("cannot wait for the child", errno);
        // A time-out or an interruption goes round again, where the exit and the time left are
        // checked afresh.
        if (r <= 0) continue;
        auto ready = [&](int i) { return i >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)); };
        if (ready(i_out)) {
            std::size_t before = _out_buf.size();
            _drain(out, _out_buf);
            // A hang-up with nothing new to read means the stream has ended. Left in the set, it
            // would make every poll return at once while the child lives on.
            if (_out_buf.size() == before && (fds[i_out].revents & POLLHUP)) out = -1;
        }
        if (ready(i_err)) {
            std::size_t before = _err_buf.size();
            _drain(err, _err_buf);
            if (_err_buf.size() == before && (fds[i_err].revents & POLLHUP)) err = -1;
        }
        if (i_in >= 0 && fds[i_in].revents) {
            if (fds[i_in].revents & (POLLERR | POLLHUP)) {
                // The reading end is gone, so the rest of the input is dropped and the wait goes
                // on for the exit.
                close_in();
            } else {
                std::size_t left = input.size() - *fed;
                ssize_t w = ::write(_in, input.data() + *fed, std::min<std::size_t>(left, 1 << 20));
                if (w > 0) *fed += std::size_t(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR) close_in();
                // Closing after the last byte gives the child its end of input; a program that
                // reads to the end would otherwise wait on.
                if (*fed >= input.size()) close_in();
            }
        }
    }
    // Whatever the child wrote before it ended is still in the pipes.
    if (out >= 0) _drain(out, _out_buf);
    // Still non-blocking, so a grandchild that holds the pipe open cannot stall this last read.
    if (err >= 0) _drain(err, _err_buf);
    return true;
}

bool Child::wait(double timeout) { return _pump(timeout, {}, nullptr); }

bool Child::running() { return !_reap(false); }

// An uncollected child keeps its pid even after it ends, so with _reaped false under the mutex,
// the fallback by pid cannot reach another process.
void Child::_signal_kill() {
    std::lock_guard lock(_mutex);
    if (_reaped) return;
    _killed = true;
    if (_pidfd < 0 || pidfd_kill(_pidfd) != 0) ::kill(_pid, SIGKILL);
}

void Child::kill() {
    // Collecting first keeps a child that ended by itself from being marked as killed.
    if (_pid <= 0 || _reap(false)) return;
    _signal_kill();
    _reap(true);
}

std::string Child::out_text() {
    if (_out_kind == Stdio::TempFile && _out >= 0) return read_whole(_out);
    return _out_buf;
}

std::string Child::err_text() {
    if (_err_kind == Stdio::TempFile && _err >= 0) return read_whole(_err);
    return _err_buf;
}

// ---- whole runs and the registry ----------------------------------------------------

RunResult run(const std::vector<std::string>& argv, Options options, double timeout,
              std::string_view input) {
    // Input needs a pipe, whatever the caller chose for stdin.
    if (!input.empty()) options.in = Stdio::Pipe;
    Child child(argv, options);
    std::size_t fed = 0;
    // With a pipe but nothing to feed, the child sees the end of its input at once.
    if (options.in == Stdio::Pipe && input.empty()) child.close_in();
    bool ended = child._pump(timeout, input, options.in == Stdio::Pipe ? &fed : nullptr);
    if (!ended) {
        child.kill();
        throw TimedOut("\"" + argv[0] + "\" ran past its time limit of " +
                       std::to_string(static_cast<long long>(timeout)) + " s and was killed");
    }
    return RunResult{child.status(), child.out_text(), child.err_text()};
}

pid_t start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) throw IoError("no program to start");
    posix_spawnattr_t attr;
    // A session of its own detaches the program from this one's controlling terminal, so a Ctrl+C
    // there does not reach it.
    init_attributes(attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Every stream on the null device: a detached program never writes into our terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else, not even a descriptor some library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw_errno("cannot start \"" + argv[0] + "\"", rc);
    // Reaped in the background so it never lingers as a zombie while the program runs.
    std::thread([pid] {
        use_thread_signal_stack();
        int status;
        // Repeats just for interruptions; any other failure ends the thread, and the exit status
        // is not used.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return pid;
}

// Signals all children before waiting for any, so they end side by side instead of one after
// another. They stay registered until their destructors run, and _reaped makes a repeated call
// harmless to them.
void kill_all() {
    std::lock_guard lock(registry().mutex);
    for (Child* c : registry().live) c->_signal_kill();
    for (Child* c : registry().live) c->_reap(true);
}

long started_count() { return g_started.load(); }

// Without this, writing to a child that has closed its stdin would end this process before
// write_in could see EPIPE. An ignored signal stays ignored across exec, which is why
// init_attributes restores the default.
void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace brisora::child
