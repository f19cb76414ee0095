// Worker threads of the window: detached threads with joinable handles, lanes, keep-awake.
#include "app/window.h"

// standard library
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

// ours
#include "engine/core.h"
#include "foundation/logging_setup.h"
#include "platform/keep_awake.h"

namespace brisora {
namespace {

const logging::Logger log("brisora.window");

}  // namespace

// ---- handles -----------------------------------------------------------------------

WorkerHandle::WorkerHandle() : _state(std::make_shared<State>()) {}

// Copies of a handle share one state, so every copy sees the end of the work. A job still queued
// in a lane also reads as running, since done is set only by _finish.
bool WorkerHandle::running() const {
    std::lock_guard guard(_state->lock);
    return !_state->done;
}

// Returns whether the work has ended: zero or a negative timeout only polls, while 0.5 waits up to
// half a second. The predicate covers spurious wake-ups and work that ended before the wait began.
bool WorkerHandle::join(double timeout_s) const {
    std::unique_lock guard(_state->lock);
    if (timeout_s <= 0) return _state->done;
    const auto wait = std::chrono::duration<double>(timeout_s);
    return _state->ended.wait_for(guard, wait, [&] { return _state->done; });
}

void WorkerHandle::_finish() const {
    {
        std::lock_guard guard(_state->lock);
        _state->done = true;
    }
    // Notifying after the lock is released lets a woken joiner take it without blocking on this
    // thread.
    _state->ended.notify_all();
}

void _start_worker(const std::string& name, std::function<void()> work, const WorkerHandle& handle) {
    // The thread is detached and may outlast this call, so the name and handle are captured by
    // value.
    auto body = [name, work = std::move(work), handle]() {
        use_thread_signal_stack();
        // An exception must never leave a thread: it would end the process.
        try {
            work();
        } catch (const std::exception& error) {
            log.exception(logging::Level::Error, "the " + name + " failed", error);
        } catch (...) {
            log.error("the %s failed with an unknown error", name.c_str());
        }
        // Placed after the catch blocks so that failed work ends its handle too; otherwise a
        // joiner would wait out its full timeout.
        handle._finish();
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& error) {
        log.error("could not start the %s: %s", name.c_str(), error.what());
        // The body never ran, so the handle is ended here. Callers cannot tell this from finished
        // work by the handle alone.
        handle._finish();
    }
}

// ---- lanes -----------------------------------------------------------------------------

WorkLane::WorkLane(std::string name, int limit) : _name(std::move(name)), _limit(std::max(1, limit)) {}

int WorkLane::default_limit() {
    // hardware_concurrency() may return 0 when the count is unknown; the floor turns 0 or 1 into
    // 2, while 8 stays 8.
    return std::max(2, int(std::thread::hardware_concurrency()));
}

WorkerHandle WorkLane::submit(std::function<void()> work) {
    Job job{std::move(work), WorkerHandle()};
    // Copied before job is moved away; it shares its state with the handle that _run_from will
    // finish.
    const WorkerHandle handle = job.handle;
    {
        std::lock_guard guard(_lock);
        // The test and the increment share one lock, so two submitters cannot both take the last
        // slot. With a limit of 2 and two jobs running, a third is queued and its handle returned
        // at once.
        if (_running >= _limit) {
            _waiting.push_back(std::move(job));
            return handle;
        }
        ++_running;
    }
    auto self = shared_from_this();
    // The lane thread keeps the lane alive; when it cannot start, its job ends unrun and the
    // next waiting one gets the slot on the next submit.
    WorkerHandle thread_done;
    _start_worker(_name, [self, job = std::move(job)]() mutable { self->_run_from(std::move(job)); }, thread_done);
    // A thread that ran quickly may also have ended by now, but _run_from finishes the job's
    // handle before it returns. Only a thread that never started leaves thread_done ended with the
    // job's handle still open.
    if (!thread_done.running() && handle.running()) {
        handle._finish();
        std::lock_guard guard(_lock);
        --_running;
    }
    return handle;
}

void WorkLane::_run_from(Job job) {
    for (;;) {
        // Caught here and not left to _start_worker, because an escaping exception would skip the
        // hand-over below, leaving the slot taken and the job's handle open.
        try {
            job.work();
        } catch (const std::exception& error) {
            log.exception(logging::Level::Error, "the " + _name + " failed", error);
        } catch (...) {
            log.error("the %s failed with an unknown error", _name.c_str());
        }
        // The slot is given back (or passed on) before the job reads as ended, so whoever
        // waited for the job sees the lane's count without it.
        std::optional<Job> next;
        {
            std::lock_guard guard(_lock);
            // A waiting job inherits this thread and its slot, oldest first, so _running changes
            // only when the queue is empty.
            if (_waiting.empty()) {
                --_running;
            } else {
                next = std::move(_waiting.front());
                _waiting.pop_front();
            }
        }
        job.handle._finish();
        if (!next) return;
        job = std::move(*next);
    }
}

std::size_t WorkLane::drop_waiting() {
    std::deque<Job> dropped;
    {
        std::lock_guard guard(_lock);
        // Swapping empties the queue under the lock, and the handles are finished outside it. Jobs
        // already running are untouched; dropped ones end without having run, so their joiners
        // wake.
        dropped.swap(_waiting);
    }
    for (const Job& job : dropped) job.handle._finish();
    return dropped.size();
}

int WorkLane::running() const {
    std::lock_guard guard(_lock);
    return _running;
}

// ---- the window's part -------------------------------------------------------------------

std::shared_ptr<WorkLane>& AppWindow::_lane(Lane lane) {
    static const char* const names[] = {"thumbnail worker", "display worker", "read-back worker"};
    // Lane values count from 1 here, so value 1 picks "thumbnail worker". Lane::None must not
    // reach this point; _start handles it separately.
    const int i = int(lane) - 1;
    if (!_lanes[i]) _lanes[i] = WorkLane::make(names[i], WorkLane::default_limit());
    return _lanes[i];
}

WorkerHandle AppWindow::_spawn(std::function<void()> work, Lane lane, const char* name) {
    // Ended handles are pruned on each spawn so the list does not keep growing; queued and running
    // ones stay.
    std::erase_if(_threads, [](const WorkerHandle& h) { return !h.running(); });
    return _start(std::move(work), lane, name);
}

void AppWindow::_spawn_all(std::vector<std::function<void()>> works, Lane lane, const char* name) {
    std::erase_if(_threads, [](const WorkerHandle& h) { return !h.running(); });
    _threads.reserve(_threads.size() + works.size());
    for (auto& work : works) _start(std::move(work), lane, name);
}

WorkerHandle AppWindow::_start(std::function<void()> work, Lane lane, const char* name) {
    WorkerHandle handle;
    if (lane == Lane::None) {
        // The list and the caller hold copies sharing one state with the worker, so either can
        // join it. The name is used only in this branch; lanes log under their own.
        _threads.push_back(handle);
        _start_worker(name, std::move(work), handle);
    } else {
        handle = _lane(lane)->submit(std::move(work));
        _threads.push_back(handle);
    }
    return handle;
}

bool AppWindow::_busy() const {
    return _export_thread && _export_thread->running();
}

void _keep_awake(bool on) {
    platform::keep_awake(on);
}

}  // namespace brisora
