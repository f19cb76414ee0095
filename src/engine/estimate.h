// A rough duration of one photo's job before anything runs, from rates per source megapixel,
// scaled by how fast this computer's processor ran each model in the program's own runs.
#pragma once

// standard library
#include <map>
#include <optional>
#include <string>
#include <utility>

// ours
#include "engine/pipeline.h"

namespace brisora::estimate {

/// The speed names of the restoration steps, beside the model ids of the enhancement.
inline constexpr const char* STAGE_SCRATCHES = "scratches";
inline constexpr const char* STAGE_COLOUR = "colour";

/// This computer's processor against the table: measured seconds over the table's, by model id
/// (and STAGE_SCRATCHES, STAGE_COLOUR); a name not listed runs at the table's rates.
using Speeds = std::map<std::string, double>;

/// This computer's seconds to load a name's models, measured in the program's own runs; once a
/// name has one, its estimate is that load plus its other figures at its speed, and the table's
/// least unit of the scratch work no longer applies.
using Loads = std::map<std::string, double>;
/// The most a stored load may say, in seconds.
inline constexpr double LOAD_MAX_SECONDS = 600.0;

/// The bounds of a speed: outside them a measurement says more about the run than the computer.
inline constexpr double SPEED_MIN = 0.001;
inline constexpr double SPEED_MAX = 20.0;
/// A stage shorter than this (seconds) teaches nothing: it is mostly start-up and timer noise.
inline constexpr double LEARN_MIN_SECONDS = 1.0;
/// The weight of a new measurement against the speed already known (in logarithms).
inline constexpr double LEARN_WEIGHT = 0.5;

/// The two stages of a photo's job as a run goes through them: the restoration (scratches,
/// colour; with the decoding) and the enhancement with the saving.
struct Stages {
    double restore = 0.0;
    double enhance = 0.0;
    double total() const { return restore + enhance; }
};

/// Seconds one photo of `source_size` (width, height; (0, 0) when unknown) will take with the
/// job's settings on `engine`; on the processor, each stage's figures are scaled by its speed,
/// and a name with a measured load takes that in place of the table's. Pure; any thread.
double photo_seconds(const pipeline::EnhanceSettings& settings, std::pair<int, int> source_size,
                     const std::string& engine, const Speeds& speeds = {}, const Loads& loads = {});
Stages photo_stages(const pipeline::EnhanceSettings& settings, std::pair<int, int> source_size,
                    const std::string& engine, const Speeds& speeds = {}, const Loads& loads = {});

/// Takes in one photo's stages as the processor really ran them: the speed of each stage's
/// model (or restoration step) moves toward measured ÷ table. Stages shorter than
/// LEARN_MIN_SECONDS are ignored, a first measurement is taken as it is, later ones are
/// averaged in with LEARN_WEIGHT, and every speed stays within SPEED_MIN..SPEED_MAX.
/// Returns true when a speed changed.
bool learn(Speeds& speeds, const pipeline::EnhanceSettings& settings, std::pair<int, int> source_size,
           const Stages& measured);

/// The same, with the seconds each stage spent loading models (`took_loading`): the loads are
/// learnt apart, shared among the stage's names as the table's loads are, averaged in with
/// LEARN_WEIGHT, and each speed then fits what is left of the stage to the figures that grow
/// with the photo, so a small photo is not costed at a large one's fixed costs.
bool learn(Speeds& speeds, Loads& loads, const pipeline::EnhanceSettings& settings, std::pair<int, int> source_size,
           const Stages& measured, const Stages& took_loading);

/// A speed read back from storage, or 0.0 when it is not a number within the bounds.
double checked_speed(double value);
/// A load read back from storage, or none when it is not a number within 0..LOAD_MAX_SECONDS.
std::optional<double> checked_load(double value);

}  // namespace brisora::estimate
