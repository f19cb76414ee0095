// A rough duration of one photo's job before anything runs, from rates per source megapixel.
#include "engine/estimate.h"

// standard library
#include <algorithm>
#include <map>

// ours
#include "engine/session.h"

namespace brisora::estimate {
namespace {

struct Pair {
    double card, processor;
    double on(bool card_engine) const { return card_engine ? card : processor; }
};

// Seconds per source megapixel, measured on one card and one processor.
const std::map<std::string, Pair> RATE = {
    {"scunet-real-gan", {4.8, 48.0}},
    {"realesr-general-x4v3", {0.5, 17.0}},
    {"realesrgan-x4plus", {10.2, 150.0}},
    {"hat-real-x4", {50.0, 900.0}},
};
constexpr Pair LOAD{4.0, 2.0};
constexpr double SAVE_PER_MP = 0.08;
constexpr double FOUR_TIMES_PER_MP = 0.67;
constexpr Pair SCRATCHES{6.0, 60.0};
constexpr Pair COLOUR{1.0, 4.0};

double rate_of(const std::string& id, bool card) {
    auto it = RATE.find(id);
    return (it == RATE.end() ? RATE.at("realesrgan-x4plus") : it->second).on(card);
}

}  // namespace

double photo_seconds(const pipeline::EnhanceSettings& settings, std::pair<int, int> source_size,
                     const std::string& engine) {
    const auto [w, h] = source_size;
    if (w == 0 || h == 0) return 0.0;
    const double mp = double(w) * double(h) / 1'000'000.0;
    const bool card = engine == session::ENGINE_GPU;
    double total = 0.0;
    int loads = 0;
    if (settings.scratches) {
        total += SCRATCHES.on(card) * std::max(1.0, mp / 2);
        loads += 2;
    }
    if (settings.colorize) {
        total += COLOUR.on(card);
        loads += 1;
    }
    const pipeline::Plan plan = pipeline::plan(settings);
    for (const auto* spec : {&plan.denoise_spec, &plan.upscale_spec}) {
        if (!*spec) continue;
        total += rate_of((*spec)->id, card) * mp;
        loads += 1;
    }
    const double scale2 = double(std::max(1, settings.scale)) * std::max(1, settings.scale);
    if (plan.upscale_spec && settings.scale >= 4) total += FOUR_TIMES_PER_MP * mp * settings.scale * settings.scale;
    total += loads * LOAD.on(card);
    total += SAVE_PER_MP * mp * scale2;
    return total;
}

}  // namespace brisora::estimate
