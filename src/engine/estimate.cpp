// A rough duration of one photo's job before anything runs, from rates per source megapixel,
// scaled by how fast this computer's processor ran each model in the program's own runs.
#include "engine/estimate.h"

// standard library
#include <algorithm>
#include <cmath>
#include <vector>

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

/// One piece of the estimate: its seconds at the table's rates and the speed name that scales it.
struct Part {
    bool restore;
    std::string name;
    double seconds;
};

/// The table's costs of a job, piece by piece, in the order the formula adds them.
std::vector<Part> parts(const pipeline::EnhanceSettings& settings, double mp, bool card) {
    std::vector<Part> out;
    if (settings.scratches)
        out.push_back({true, STAGE_SCRATCHES, SCRATCHES.on(card) * std::max(1.0, mp / 2) + 2 * LOAD.on(card)});
    if (settings.colorize) out.push_back({true, STAGE_COLOUR, COLOUR.on(card) + LOAD.on(card)});
    const pipeline::Plan plan = pipeline::plan(settings);
    // At most one model runs; the enlargement of the 4x result and the saving are its stage's.
    std::string model;
    for (const auto* spec : {&plan.denoise_spec, &plan.upscale_spec}) {
        if (!*spec) continue;
        model = (*spec)->id;
        out.push_back({false, model, rate_of(model, card) * mp + LOAD.on(card)});
    }
    const double scale2 = double(std::max(1, settings.scale)) * std::max(1, settings.scale);
    double finish = SAVE_PER_MP * mp * scale2;
    if (plan.upscale_spec && settings.scale >= 4) finish += FOUR_TIMES_PER_MP * mp * settings.scale * settings.scale;
    out.push_back({false, model, finish});
    return out;
}

double megapixels(std::pair<int, int> size) { return double(size.first) * double(size.second) / 1'000'000.0; }

}  // namespace

Stages photo_stages(const pipeline::EnhanceSettings& settings, std::pair<int, int> source_size,
                    const std::string& engine, const Speeds& speeds) {
    const auto [w, h] = source_size;
    if (w == 0 || h == 0) return {};
    const bool card = engine == session::ENGINE_GPU;
    Stages out;
    for (const Part& part : parts(settings, megapixels(source_size), card)) {
        // Only the processor's column is this computer's to learn: the card keeps the table's.
        const auto speed = speeds.find(part.name);
        const double factor = !card && speed != speeds.end() ? speed->second : 1.0;
        (part.restore ? out.restore : out.enhance) += part.seconds * factor;
    }
    return out;
}

double photo_seconds(const pipeline::EnhanceSettings& settings, std::pair<int, int> source_size,
                     const std::string& engine, const Speeds& speeds) {
    return photo_stages(settings, source_size, engine, speeds).total();
}

double checked_speed(double value) {
    return std::isfinite(value) && value >= SPEED_MIN && value <= SPEED_MAX ? value : 0.0;
}

bool learn(Speeds& speeds, const pipeline::EnhanceSettings& settings, std::pair<int, int> source_size,
           const Stages& measured) {
    if (source_size.first <= 0 || source_size.second <= 0) return false;
    const Stages table = photo_stages(settings, source_size, session::ENGINE_CPU);
    const std::vector<Part> all = parts(settings, megapixels(source_size), false);
    bool changed = false;
    for (const bool restore : {true, false}) {
        const double took = restore ? measured.restore : measured.enhance;
        const double costed = restore ? table.restore : table.enhance;
        if (!(took >= LEARN_MIN_SECONDS) || !std::isfinite(took) || costed <= 0) continue;
        const double seen = std::clamp(took / costed, SPEED_MIN, SPEED_MAX);
        // Scratches and colour share their stage: both move by what the stage as a whole did.
        std::vector<std::string> names;
        for (const Part& part : all)
            if (part.restore == restore && !part.name.empty() &&
                std::find(names.begin(), names.end(), part.name) == names.end())
                names.push_back(part.name);
        for (const std::string& name : names) {
            const auto known = speeds.find(name);
            const double before = known == speeds.end() ? 0.0 : checked_speed(known->second);
            const double next =
                before > 0 ? std::exp((1 - LEARN_WEIGHT) * std::log(before) + LEARN_WEIGHT * std::log(seen)) : seen;
            speeds[name] = std::clamp(next, SPEED_MIN, SPEED_MAX);
            changed = true;
        }
    }
    return changed;
}

}  // namespace brisora::estimate
