// The window's worker threads: handles that can be joined with a time-out, and lanes that cap
// how many jobs of one kind run at once.
#pragma once

// standard library
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brisora {

/// A worker's handle. Copies share one done-state with the thread (or the queued job), so a
/// handle stays valid after the thread has ended and after the window is gone. Any thread.
class WorkerHandle {
public:
    WorkerHandle();

    /// True from the spawn until the job has returned (a job waiting in a lane counts).
    bool running() const;
    /// Waits at most `timeout_s` seconds (none for 0 or less); true when the job has ended.
    bool join(double timeout_s) const;
    /// Marks the job ended (the thread's last act, or a queued job dropped before it began).
    void _finish() const;
    /// Same state: the same job.
    bool operator==(const WorkerHandle& other) const { return _state == other._state; }

private:
    struct State {
        mutable std::mutex lock;
        std::condition_variable ended;
        bool done = false;
    };
    std::shared_ptr<State> _state;
};

/// Runs `work` on a new detached thread; marks `handle` ended when it returns. An exception
/// leaving `work` is logged with `name`; a thread that cannot start is logged and the handle
/// ends at once. Never throws.
void _start_worker(const std::string& name, std::function<void()> work, const WorkerHandle& handle);

/// Jobs of one kind (thumbnails, display levels, read-backs): at most `limit` run at once, the
/// rest wait in order. A lane is shared by its threads, so it outlives its owner if need be.
class WorkLane : public std::enable_shared_from_this<WorkLane> {
public:
    explicit WorkLane(std::string name, int limit);
    static std::shared_ptr<WorkLane> make(std::string name, int limit) {
        return std::make_shared<WorkLane>(std::move(name), limit);
    }
    /// max(2, the processor's cores): what the window gives each lane.
    static int default_limit();

    /// Queues the job; it starts at once when fewer than `limit` run. Any thread.
    WorkerHandle submit(std::function<void()> work);
    /// Drops the jobs not yet begun (their handles end); those running go on.
    std::size_t drop_waiting();
    /// Jobs running now (tests and benchmarks).
    int running() const;
    int limit() const { return _limit; }

private:
    struct Job {
        std::function<void()> work;
        WorkerHandle handle;
    };
    // A lane thread runs its job, then the next waiting one, until none waits.
    void _run_from(Job first);

    const std::string _name;
    const int _limit;
    mutable std::mutex _lock;
    std::deque<Job> _waiting;
    int _running = 0;
};

}  // namespace brisora
