// A fake graphics card for tests and benchmarks: processor sessions that can be told to fail like a card.
#include "engine/session.h"

// standard library
#include <cmath>
#include <limits>

// ours
#include "engine/core.h"

namespace brisora::session {
namespace {

// Computes on the processor through `_inner` and applies the owner's faults around it.
class FakeCardSession final : public Session {
public:
    FakeCardSession(std::shared_ptr<FakeCardBackend> owner, SessionPtr inner, std::vector<std::string> providers)
        : _owner(std::move(owner)), _inner(std::move(inner)), _providers(std::move(providers)) {}

    std::vector<Tensor> run(const std::vector<NamedTensor>& inputs,
                            const std::vector<std::string>& output_names) override {
        // Runs are numbered from 1 across all sessions of the owner. The faults are fetched anew
        // for each run, so a change reaches sessions already built.
        int number = 0;
        const FakeCardBackend::Faults faults = _owner->_on_run(&number);
        // 0 turns the fault off; 3 lets runs 1 and 2 pass and fails the third and all later ones.
        if (faults.throw_from_run > 0 && number >= faults.throw_from_run)
            throw RuntimeError("fake card failed on run " + std::to_string(number));
        std::vector<Tensor> outputs = _inner->run(inputs, output_names);
        for (auto& out : outputs) {
            if (faults.drift != 0.0f)
                for (std::size_t i = 0, n = out.size(); i < n; ++i) out.data()[i] += faults.drift;
        }
        // Comes after the drift, so the planted value is left exactly as set. An empty first
        // output has no element to spoil.
        if (faults.nonfinite_from_run > 0 && number >= faults.nonfinite_from_run && !outputs.empty() &&
            outputs[0].size() > 0) {
            // A value of 0 selects NaN; set an infinity to test for that instead.
            const float bad = faults.nonfinite_value != 0.0f ? faults.nonfinite_value
                                                              : std::numeric_limits<float>::quiet_NaN();
            // Deep inside the tensor, so a check of the first values alone would miss it.
            outputs[0].data()[outputs[0].size() / 2] = bad;
        }
        return outputs;
    }

    // What the faults say, not the processor that really does the work.
    std::vector<std::string> providers() const override { return _providers; }

private:
    // Shared ownership keeps the counters and faults alive as long as the session.
    std::shared_ptr<FakeCardBackend> _owner;
    SessionPtr _inner;
    std::vector<std::string> _providers;
};

}  // namespace

FakeCardBackend::FakeCardBackend() = default;

FakeCardBackend::FakeCardBackend(Faults faults) : _faults(std::move(faults)) {}

std::string FakeCardBackend::wanted_provider() const { return CARD_PROVIDER; }

SessionPtr FakeCardBackend::build(const BuildRequest& request) {
    // Counted before the fault check, so failed builds count too.
    ++_builds;
    const Faults faults = this->faults();
    if (faults.fail_build)
        throw RuntimeError(std::string(CARD_PROVIDER) + " did not start (got ['" + CPU_PROVIDER + "'])");
    BuildRequest on_cpu = request;
    SessionPtr inner = build_ort_session(on_cpu, {}, {CPU_PROVIDER});
    // A list of one's own can pose as a session that fell back to another provider.
    std::vector<std::string> providers = faults.providers.empty() ? std::vector<std::string>{CARD_PROVIDER}
                                                                  : faults.providers;
    // shared_from_this needs the backend itself to be held by a shared_ptr.
    return std::make_shared<FakeCardSession>(shared_from_this(), std::move(inner), std::move(providers));
}

// Leaves the counts alone: a threshold already passed takes effect on the next run.
void FakeCardBackend::set_faults(const Faults& faults) {
    std::lock_guard<std::mutex> guard(_mutex);
    _faults = faults;
}

// Returns a copy made under the lock, so a caller never sees a half-written set.
FakeCardBackend::Faults FakeCardBackend::faults() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _faults;
}

// Run thresholds count from 1 again after this, for existing sessions as well.
void FakeCardBackend::reset_counts() {
    _builds = 0;
    _runs = 0;
}

FakeCardBackend::Faults FakeCardBackend::_on_run(int* run_number) {
    *run_number = ++_runs;
    return faults();
}

}  // namespace brisora::session
