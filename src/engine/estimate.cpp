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

/// One piece of the estimate at the table's rates, the speed name that scales it, and its
/// seconds by kind: model loads, work whatever the size, work that grows with the photo, and
/// what the table's least unit of scratch work adds to a small photo.
struct Part {
    bool restore;
    std::string name;
    double loads = 0.0, flat = 0.0, grows = 0.0, least = 0.0;
    double table() const { return loads + flat + grows + least; }
};

/// The table's costs of a job, piece by piece, in the order the formula adds them.
std::vector<Part> parts(const pipeline::EnhanceSettings& settings, double mp, bool card) {
    std::vector<Part> out;
    if (settings.scratches) {
        const double units = mp / 2;
        out.push_back({true, STAGE_SCRATCHES, 2 * LOAD.on(card), 0.0, SCRATCHES.on(card) * units,
                       SCRATCHES.on(card) * (std::max(1.0, units) - units)});
    }
    if (settings.colorize) out.push_back({true, STAGE_COLOUR, LOAD.on(card), COLOUR.on(card), 0.0, 0.0});
    const pipeline::Plan plan = pipeline::plan(settings);
    // At most one model runs; the enlargement of the 4x result and the saving are its stage's.
    std::string model;
    for (const auto* spec : {&plan.denoise_spec, &plan.upscale_spec}) {
        if (!*spec) continue;
        model = (*spec)->id;
        out.push_back({false, model, LOAD.on(card), 0.0, rate_of(model, card) * mp, 0.0});
    }
    const double scale2 = double(std::max(1, settings.scale)) * std::max(1, settings.scale);
    double finish = SAVE_PER_MP * mp * scale2;
    if (plan.upscale_spec && settings.scale >= 4) finish += FOUR_TIMES_PER_MP * mp * settings.scale * settings.scale;
    out.push_back({false, model, 0.0, 0.0, finish, 0.0});
    return out;
}

double megapixels(std::pair<int, int> size) { return double(size.first) * double(size.second) / 1'000'000.0; }

/// `next` averaged into the value stored under `name` (in logarithms when `ratio`), or taken as
/// it is when there is none.
void average_in(std::map<std::string, double>& values, const std::string& name, double next, bool ratio) {
    const auto known = values.find(name);
    double before = 0.0;
    bool have = false;
    if (known != values.end()) {
        if (ratio) {
            before = checked_speed(known->second);
            have = before > 0;
        } else if (const auto load = checked_load(known->second)) {
            before = *load;
            have = true;
        }
    }
    if (have)
        next = ratio ? std::exp((1 - LEARN_WEIGHT) * std::log(before) + LEARN_WEIGHT * std::log(next))
                     : (1 - LEARN_WEIGHT) * before + LEARN_WEIGHT * next;
    values[name] = next;
}

/// Learns both stages; `took_loading` none: the stage's whole time scales its whole figures.
bool learn_stages(Speeds& speeds, Loads* loads, const pipeline::EnhanceSettings& settings,
                  std::pair<int, int> source_size, const Stages& measured, const Stages* took_loading) {
    if (source_size.first <= 0 || source_size.second <= 0) return false;
    const std::vector<Part> all = parts(settings, megapixels(source_size), false);
    bool changed = false;
    for (const bool restore : {true, false}) {
        const double took = restore ? measured.restore : measured.enhance;
        if (!(took >= LEARN_MIN_SECONDS) || !std::isfinite(took)) continue;
        double loading = 0.0;
        if (took_loading) {
            loading = restore ? took_loading->restore : took_loading->enhance;
            if (!std::isfinite(loading) || loading < 0) continue;
        }
        // Scratches and colour share their stage: both move by what the stage as a whole did.
        std::vector<std::string> names;
        double table = 0.0, table_loads = 0.0, table_rest = 0.0;
        for (const Part& part : all) {
            if (part.restore != restore) continue;
            table += part.table();
            table_loads += part.loads;
            table_rest += part.flat + part.grows;
            if (!part.name.empty() && std::find(names.begin(), names.end(), part.name) == names.end())
                names.push_back(part.name);
        }
        if (names.empty() || table <= 0) continue;
        const bool apart = took_loading && table_rest > 0 && table_loads > 0;
        // A stage nearly all load still says something of the rest: at least a tenth of it.
        const double rest = apart ? std::max(took - loading, 0.1 * took) : took;
        const double seen = std::clamp(rest / (apart ? table_rest : table), SPEED_MIN, SPEED_MAX);
        for (const std::string& name : names) {
            average_in(speeds, name, seen, true);
            speeds[name] = std::clamp(speeds[name], SPEED_MIN, SPEED_MAX);
            if (apart) {
                double share = 0.0;
                for (const Part& part : all)
                    if (part.restore == restore && part.name == name) share += part.loads;
                average_in(*loads, name, std::min(took - rest, LOAD_MAX_SECONDS) * share / table_loads, false);
            }
            changed = true;
        }
    }
    return changed;
}

}  // namespace

Stages photo_stages(const pipeline::EnhanceSettings& settings, std::pair<int, int> source_size,
                    const std::string& engine, const Speeds& speeds, const Loads& loads) {
    const auto [w, h] = source_size;
    if (w == 0 || h == 0) return {};
    const bool card = engine == session::ENGINE_GPU;
    Stages out;
    std::vector<std::string> loaded;
    for (const Part& part : parts(settings, megapixels(source_size), card)) {
        // Only the processor's column is this computer's to learn: the card keeps the table's.
        const auto speed = speeds.find(part.name);
        const double factor = !card && speed != speeds.end() ? speed->second : 1.0;
        const auto load = card ? loads.end() : loads.find(part.name);
        double seconds = part.table() * factor;
        if (load != loads.end()) {
            seconds = (part.flat + part.grows) * factor;
            // A name's measured load counts once, however many pieces it has.
            if (std::find(loaded.begin(), loaded.end(), part.name) == loaded.end()) {
                seconds += load->second;
                loaded.push_back(part.name);
            }
        }
        (part.restore ? out.restore : out.enhance) += seconds;
    }
    return out;
}

double photo_seconds(const pipeline::EnhanceSettings& settings, std::pair<int, int> source_size,
                     const std::string& engine, const Speeds& speeds, const Loads& loads) {
    return photo_stages(settings, source_size, engine, speeds, loads).total();
}

double checked_speed(double value) {
    return std::isfinite(value) && value >= SPEED_MIN && value <= SPEED_MAX ? value : 0.0;
}

std::optional<double> checked_load(double value) {
    if (std::isfinite(value) && value >= 0 && value <= LOAD_MAX_SECONDS) return value;
    return std::nullopt;
}

bool learn(Speeds& speeds, const pipeline::EnhanceSettings& settings, std::pair<int, int> source_size,
           const Stages& measured) {
    return learn_stages(speeds, nullptr, settings, source_size, measured, nullptr);
}

bool learn(Speeds& speeds, Loads& loads, const pipeline::EnhanceSettings& settings, std::pair<int, int> source_size,
           const Stages& measured, const Stages& took_loading) {
    return learn_stages(speeds, &loads, settings, source_size, measured, &took_loading);
}

}  // namespace brisora::estimate
