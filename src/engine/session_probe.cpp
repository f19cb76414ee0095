// The engine probe: card or processor, decided once per setting after a self-test against the processor.
#include "engine/session.h"

// standard library
#include <cmath>
#include <map>
#include <random>
#include <algorithm>

// ours
#include "engine/core.h"
#include "foundation/logging_setup.h"
#include "platform/ort_runtime.h"

namespace brisora::session {
namespace {

// Picks the engine that sessions should use and keeps the answer for each value of `use_gpu`. On a
// cache miss, probe() goes through the conditions in probe_work(), and the first that fails gives
// a processor answer with its note. Only when they all hold does self_test() run one tile through
// both engines and compare the outputs. A card that passes stays selected through
// set_gpu_device(), while a failed one gives way to the device set before.
const logging::Logger LOG("engine.session");

std::map<bool, EngineInfo> g_probe_cache;  // guarded by _table_lock()
std::mutex g_choice_mutex;
std::function<std::optional<gpu::CardChoice>()> g_choice_for_tests;

EngineInfo processor(const std::string& note, bool warn) { return {ENGINE_CPU, "processor", note, warn}; }

std::optional<gpu::CardChoice> choose_card() {
    std::function<std::optional<gpu::CardChoice>()> choose;
    {
        // Copied under the lock and called after it is released, so a chooser may itself call
        // _set_card_choice_for_tests() without deadlock.
        std::lock_guard guard(g_choice_mutex);
        choose = g_choice_for_tests;
    }
    return choose ? choose() : gpu::dxgi_adapter();
}

// Steps 7 to 9: one tile on the card and on the processor, compared.
EngineInfo self_test(const ModelSpec& spec, const gpu::CardChoice& card) {
    const int remembered = gpu_device();
    set_gpu_device(card.device_id);
    double drift = 0.0;
    try {
        SessionPtr on_card = new_session(spec, ENGINE_GPU, Tile(TEST_TILE));
        SessionPtr on_cpu = new_session(spec, ENGINE_CPU, Tile(TEST_TILE));
        const Tensor tile = _test_tile();
        const Tensor a = _run(*on_card, tile);
        const Tensor b = _run(*on_cpu, tile);
        // Caught just below, so a difference in shape gets the same note as a card that did not
        // start.
        if (a.shape() != b.shape()) throw RuntimeError("card and processor outputs differ in shape");
        for (std::size_t i = 0; i < a.size(); ++i) {
            const double d = std::fabs(double(a.data()[i]) - double(b.data()[i]));
            // NaN never compares greater; keep it so it is seen below.
            if (!(d <= drift)) drift = d;
            // Stopping here keeps the NaN: the next finite difference would also fail `d <= drift`
            // and overwrite it.
            if (std::isnan(d)) break;
        }
    } catch (const std::exception& e) {
        set_gpu_device(remembered);
        LOG.exception(logging::Level::Error, "DirectML session failed on " + card.description, e);
        return processor("engine.note.card_did_not_start", true);
    }
    if (!_drift_ok(drift)) {
        set_gpu_device(remembered);
        LOG.warning("GPU %s failed the self-test: drift %.2e", card.description.c_str(), drift);
        return processor("engine.note.card_differs", true);
    }
    return {ENGINE_GPU, card.description, "", false};
}

EngineInfo probe_work(bool use_gpu) {
    // Tested before the setting, so a runtime error is reported even when the card is not wanted.
    if (!runtime_error().empty()) return processor("engine.note.no_runtime", true);
    if (!use_gpu) return processor("", false);
    if (gpu_broken()) return processor("engine.note.gpu_failed_during", true);
    const auto providers = ort::available_providers();
    if (std::find(providers.begin(), providers.end(), CARD_PROVIDER) == providers.end())
        return processor("engine.note.no_directml", false);
    std::optional<gpu::CardChoice> card;
    try {
        card = choose_card();
    } catch (const std::exception& e) {
        // `card` stays empty, so a failed enumeration ends as "no card" below.
        LOG.exception(logging::Level::Error, "graphics card enumeration failed", e);
    }
    if (!card) return processor("engine.note.no_card", false);
    const ModelSpec* spec = models::MODELS.find(models::PROBE_MODEL);
    if (!spec || !spec->available() || spec->fixed_shape) return processor("engine.note.no_model", true);
    return self_test(*spec, *card);
}

}  // namespace

// A drift equal to the tolerance passes; NaN and infinity fail.
bool _drift_ok(double drift) { return std::isfinite(drift) && drift <= SELF_TEST_TOLERANCE; }

Tensor _test_tile() {
    constexpr int N = TEST_TILE;
    Tensor tile({1, 3, N, N});
    // The fixed seed gives the same noise on every call.
    std::mt19937 generator(7);
    std::normal_distribution<double> noise(0.0, 0.05);
    float* out = tile.data();
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < N; ++y) {
            for (int x = 0; x < N; ++x) {
                const double gx = x / double(N), gy = y / double(N);
                // Red rises to the right, green downwards, and the third channel is their mean: a
                // quarter across and half way down gives 0.25, 0.5 and 0.375 before noise.
                const double base = c == 0 ? gx : c == 1 ? gy : (gx + gy) / 2.0;
                out[(c * N + y) * N + x] = float(std::clamp(base + noise(generator), 0.0, 1.0));
            }
        }
    }
    return tile;
}

Tensor _run(Session& session, const Tensor& tile) {
    auto outputs = session.run({{"input", tile}}, {"output"});
    if (outputs.empty()) throw RuntimeError("the model gave no output");
    return outputs.front();
}

EngineInfo probe(bool use_gpu) {
    {
        std::lock_guard guard(_table_lock());
        auto it = g_probe_cache.find(use_gpu);
        // A cached card answer no longer counts once the card is marked broken; a cached processor
        // answer always does.
        if (it != g_probe_cache.end() && !(gpu_broken() && it->second.engine == ENGINE_GPU)) return it->second;
    }
    // Runs with the table lock released, so callers that miss together may each probe, and the
    // last to finish is kept.
    EngineInfo answer = probe_work(use_gpu);
    {
        std::lock_guard guard(_table_lock());
        g_probe_cache[use_gpu] = answer;
    }
    LOG.info("engine: %s (%s)%s", answer.engine.c_str(), answer.device.c_str(),
             answer.note.empty() ? "" : (" - " + answer.note).c_str());
    return answer;
}

// Clearing the flag alone would not bring the card back, because probe() would still return a
// cached processor answer.
void reset_gpu() {
    std::lock_guard guard(_table_lock());
    _set_gpu_broken_locked(false);
    g_probe_cache.clear();
}

// An empty function restores the real adapter search. Answers already cached stay until
// reset_gpu().
void _set_card_choice_for_tests(std::function<std::optional<gpu::CardChoice>()> choose) {
    std::lock_guard guard(g_choice_mutex);
    g_choice_for_tests = std::move(choose);
}

}  // namespace brisora::session
