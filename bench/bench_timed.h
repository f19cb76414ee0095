// A timing wrapper around an engine's backend for the benchmarks: session builds per model and the
// time spent inside model runs.
#pragma once

// standard library
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// ours
#include "bench.h"
#include "engine/session.h"

namespace brisora::bench {

/// Wraps the backend of one engine while it lives (installed by `install`, the real one put back
/// by the destructor). Thread-safe.
class TimedBackend : public session::Backend, public std::enable_shared_from_this<TimedBackend> {
public:
    explicit TimedBackend(std::string engine) : _engine(std::move(engine)), _real(session::backend_for(_engine)) {}
    ~TimedBackend() override = default;

    static std::shared_ptr<TimedBackend> install(const std::string& engine) {
        auto b = std::make_shared<TimedBackend>(engine);
        session::set_backend(engine, b);
        return b;
    }
    /// Puts the engine's own backend back.
    void uninstall() { session::set_backend(_engine, nullptr); }

    std::string wanted_provider() const override { return _real->wanted_provider(); }
    session::SessionPtr build(const session::BuildRequest& request) override {
        auto s = std::make_shared<Timed>();
        s->owner = shared_from_this();
        s->real = _real->build(request);
        std::lock_guard<std::mutex> guard(_mutex);
        ++_builds[request.spec.id];
        return s;
    }

    double run_ms() const { return double(_run_us.load()) / 1000.0; }
    int runs() const { return _runs.load(); }
    /// Session builds by model id.
    std::map<std::string, int> builds() const {
        std::lock_guard<std::mutex> guard(_mutex);
        return _builds;
    }
    int total_builds() const {
        int n = 0;
        for (const auto& [id, count] : builds()) n += count;
        return n;
    }

private:
    struct Timed : session::Session {
        std::shared_ptr<TimedBackend> owner;
        session::SessionPtr real;
        std::vector<session::Tensor> run(const std::vector<session::NamedTensor>& inputs,
                                         const std::vector<std::string>& names) override {
            const double t0 = now_ms();
            std::vector<session::Tensor> out = real->run(inputs, names);
            owner->_run_us += (long long)((now_ms() - t0) * 1000.0);
            ++owner->_runs;
            return out;
        }
        std::vector<std::string> providers() const override { return real->providers(); }
    };

    std::string _engine;
    session::BackendPtr _real;
    mutable std::mutex _mutex;
    std::map<std::string, int> _builds;
    std::atomic<long long> _run_us{0};
    std::atomic<int> _runs{0};
};

}  // namespace brisora::bench
