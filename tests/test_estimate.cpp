// The time estimate of one photo: the rates, loads, restoration and saving costs.
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "engine/models.h"
#include "engine/estimate.h"
#include "support/test_util.h"

using namespace brisora;

TEST(PhotoSeconds, FiguresOfTheRateTable) {
    models::set_models_dir(test::build_dir() / "test_models");
    auto job = [](int scale, const char* quality, bool scratches, bool colorize, double denoise) {
        pipeline::EnhanceSettings s;
        s.scale = scale;
        s.quality = quality;
        s.scratches = scratches;
        s.colorize = colorize;
        s.denoise = denoise;
        return s;
    };
    const struct {
        pipeline::EnhanceSettings settings;
        std::pair<int, int> size;
        const char* engine;
        double expected;
    } cases[] = {
        {job(2, "standard", false, false, 0.5), {0, 3000}, "gpu", 0.0},
        {job(2, "standard", false, false, 0.5), {4000, 0}, "cpu", 0.0},
        {job(2, "standard", false, false, 0.5), {4000, 3000}, "gpu", 130.24},
        {job(2, "standard", false, false, 0.5), {4000, 3000}, "cpu", 1805.84},
        {job(4, "standard", false, false, 0.5), {4000, 3000}, "gpu", 270.4},
        {job(1, "standard", true, true, 0.5), {1000, 1000}, "gpu", 27.88},
        {job(1, "standard", true, true, 0.0), {4000, 3000}, "cpu", 370.96},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(estimate::photo_seconds(c.settings, c.size, c.engine), c.expected, 1e-9) << c.expected;
    models::set_models_dir({});
}

// ---- this computer's speed ---------------------------------------------------------------------------

namespace {

pipeline::EnhanceSettings enlarge(const char* quality, bool scratches = false, bool colorize = false) {
    pipeline::EnhanceSettings s;
    s.scale = 2;
    s.quality = quality;
    s.scratches = scratches;
    s.colorize = colorize;
    return s;
}

struct Models {
    Models() { models::set_models_dir(test::build_dir() / "test_models"); }
    ~Models() { models::set_models_dir({}); }
};

constexpr std::pair<int, int> TWO_MP{2000, 1000};

}  // namespace

TEST(Speeds, OneRunMakesTheSamePhotoCostWhatItTook) {
    Models m;
    const auto s = enlarge("standard", true, true);
    const estimate::Stages table = estimate::photo_stages(s, TWO_MP, "cpu");
    estimate::Speeds speeds;
    ASSERT_TRUE(estimate::learn(speeds, s, TWO_MP, {table.restore / 8, table.enhance / 5}));
    const estimate::Stages after = estimate::photo_stages(s, TWO_MP, "cpu", speeds);
    EXPECT_NEAR(after.restore, table.restore / 8, 1e-9);
    EXPECT_NEAR(after.enhance, table.enhance / 5, 1e-9);
    // Scratches and colour share their stage, the model has its own; the card keeps the table's.
    EXPECT_EQ(speeds.size(), 3u);
    EXPECT_DOUBLE_EQ(speeds.at(estimate::STAGE_SCRATCHES), speeds.at(estimate::STAGE_COLOUR));
    EXPECT_DOUBLE_EQ(estimate::photo_seconds(s, TWO_MP, "gpu", speeds), estimate::photo_seconds(s, TWO_MP, "gpu"));
    // A larger photo of the same job costs more in the same proportion as the table's figures.
    const double big = estimate::photo_seconds(s, {4000, 3000}, "cpu", speeds);
    EXPECT_GT(big, after.total() * 3);
    // Another model keeps the table's rate until it has run.
    const auto fast = enlarge("fast");
    EXPECT_DOUBLE_EQ(estimate::photo_seconds(fast, TWO_MP, "cpu", speeds), estimate::photo_seconds(fast, TWO_MP, "cpu"));
}

TEST(Speeds, GuardsAgainstNoiseAndAbsurdRuns) {
    Models m;
    const auto s = enlarge("standard");
    const double table = estimate::photo_stages(s, TWO_MP, "cpu").enhance;
    const std::string model = "realesrgan-x4plus";
    const struct {
        std::optional<double> known;
        double took;
        std::optional<double> expected;  // none: nothing learnt
    } cases[] = {
        {std::nullopt, table / 4, 0.25},                     // the first run is taken as it is
        {1.0, table / 4, 0.5},                               // later ones meet halfway (in ratio)
        {0.5, estimate::LEARN_MIN_SECONDS * 0.9, std::nullopt},  // a tiny run teaches nothing
        {std::nullopt, 0.0, std::nullopt},
        {std::nullopt, std::nan(""), std::nullopt},
        {std::nullopt, table * 1000, estimate::SPEED_MAX},  // clamped
        {estimate::SPEED_MAX, table * 1000, estimate::SPEED_MAX},
        {-3.0, table / 4, 0.25},                             // a broken stored value counts as none
    };
    for (const auto& c : cases) {
        estimate::Speeds speeds;
        if (c.known) speeds[model] = *c.known;
        const bool changed = estimate::learn(speeds, s, TWO_MP, {0.0, c.took});
        SCOPED_TRACE(c.took);
        EXPECT_EQ(changed, c.expected.has_value());
        if (c.expected) {
            EXPECT_NEAR(speeds.at(model), *c.expected, 1e-9);
        }
    }
    // An unknown size teaches nothing.
    estimate::Speeds speeds;
    EXPECT_FALSE(estimate::learn(speeds, s, {0, 1000}, {5.0, 50.0}));
    EXPECT_TRUE(speeds.empty());
}

TEST(Speeds, StoredValuesAreCheckedOnTheWayIn) {
    const struct {
        double value, expected;
    } cases[] = {{0.5, 0.5},  {estimate::SPEED_MIN, estimate::SPEED_MIN}, {estimate::SPEED_MAX, estimate::SPEED_MAX},
                 {0.0, 0.0},  {-1.0, 0.0}, {estimate::SPEED_MAX * 2, 0.0}, {estimate::SPEED_MIN / 2, 0.0},
                 {std::nan(""), 0.0}, {HUGE_VAL, 0.0}};
    for (const auto& c : cases) EXPECT_EQ(estimate::checked_speed(c.value), c.expected) << c.value;
}

namespace {

/// A made-up computer: each stage of a job takes its model loads, some set-up and seconds per
/// megapixel; `loaded` says whether the run still had to load the models.
struct FakeComputer {
    double restore_load, restore_setup, restore_per_mp;
    double enhance_load, enhance_setup, enhance_per_mp;
    estimate::Stages took(double mp, bool loaded = true) const {
        return {(loaded ? restore_load : 0) + restore_setup + restore_per_mp * mp,
                (loaded ? enhance_load : 0) + enhance_setup + enhance_per_mp * mp};
    }
    estimate::Stages loading(bool loaded = true) const {
        return loaded ? estimate::Stages{restore_load, enhance_load} : estimate::Stages{};
    }
};

pipeline::EnhanceSettings old_photo() {
    pipeline::EnhanceSettings s;
    s.scale = 1;
    s.quality = "standard";
    s.scratches = true;
    return s;
}

std::pair<int, int> size_of(double mp) {
    const int w = int(std::lround(std::sqrt(mp * 1e6 * 4 / 3)));
    return {w, int(std::lround(w * 3 / 4.0))};
}

double megapixels(std::pair<int, int> size) { return double(size.first) * size.second / 1e6; }

}  // namespace

TEST(Speeds, AfterOneRunPhotosOfEverySizeAreEstimatedNearWhatTheyTake) {
    Models m;
    const struct {
        const char* job;
        pipeline::EnhanceSettings settings;
        FakeComputer computer;
    } cases[] = {
        // Far faster than the table's PC, with loads and set-up that do not grow with the photo.
        {"fast", enlarge("fast"), {0.0, 0.1, 0.05, 0.4, 0.5, 20.0}},
        {"standard", enlarge("standard"), {0.0, 0.1, 0.05, 1.5, 0.5, 110.0}},
        {"max", enlarge("max"), {0.0, 0.1, 0.05, 2.5, 0.5, 420.0}},
        {"scratches", old_photo(), {1.5, 0.6, 4.5, 0.5, 0.3, 4.0}},
        {"scratches and colour", [] { auto s = old_photo(); s.colorize = true; return s; }(),
         {2.5, 1.5, 4.5, 0.5, 0.3, 4.0}},
        // Slower than the table's PC.
        {"slow scratches", old_photo(), {6.0, 10.0, 80.0, 3.0, 1.0, 70.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job);
        const auto teacher = size_of(2);
        estimate::Speeds speeds;
        estimate::Loads loads;
        ASSERT_TRUE(estimate::learn(speeds, loads, c.settings, teacher, c.computer.took(megapixels(teacher)),
                                    c.computer.loading()));
        for (const double mp : {0.2, 2.0, 12.0}) {
            const auto size = size_of(mp);
            const double real = c.computer.took(megapixels(size)).total();
            const double ratio = estimate::photo_seconds(c.settings, size, "cpu", speeds, loads) / real;
            EXPECT_GE(ratio, 0.75) << mp << " MP";
            EXPECT_LE(ratio, 1.33) << mp << " MP";
        }
    }
}

TEST(Speeds, OneSpeedForAStageCostsASmallOldPhotoAsALargeOne) {
    // What the loads learnt apart mend: a speed of the whole stage keeps the table's fixed costs,
    // and the least unit of scratch work, at the large photo's rate.
    Models m;
    const FakeComputer computer{1.5, 0.6, 4.5, 0.5, 0.3, 4.0};
    const auto teacher = size_of(2), small = size_of(0.2);
    estimate::Speeds whole;
    ASSERT_TRUE(estimate::learn(whole, old_photo(), teacher, computer.took(megapixels(teacher))));
    const double real = computer.took(megapixels(small)).total();
    EXPECT_GT(estimate::photo_seconds(old_photo(), small, "cpu", whole) / real, 2.0);
    estimate::Speeds speeds;
    estimate::Loads loads;
    ASSERT_TRUE(estimate::learn(speeds, loads, old_photo(), teacher, computer.took(megapixels(teacher)),
                                computer.loading()));
    EXPECT_LT(estimate::photo_seconds(old_photo(), small, "cpu", speeds, loads) / real, 1.33);
}

TEST(Speeds, LoadsAreLearntApartAndAveragedIn) {
    Models m;
    const auto s = enlarge("standard");
    const std::string model = "realesrgan-x4plus";
    const struct {
        std::optional<double> known;
        double took, loading;
        std::optional<double> expected;  // none: no load learnt
    } cases[] = {
        {std::nullopt, 100.0, 4.0, 4.0},    // the first is taken as it is
        {4.0, 100.0, 0.0, 2.0},             // a run whose model was loaded already halves it
        {2.0, 100.0, 6.0, 4.0},
        {std::nullopt, 10.0, 50.0, 9.0},    // more than the stage: at least a tenth is the work
        {std::nullopt, 100.0, -1.0, std::nullopt},  // a clock gone backwards teaches nothing
        {std::nullopt, 100.0, std::nan(""), std::nullopt},
        {std::nullopt, 0.5, 0.2, std::nullopt},     // a tiny run teaches nothing
        {-3.0, 100.0, 4.0, 4.0},            // a broken stored value counts as none
        {std::nullopt, 5000.0, 4000.0, estimate::LOAD_MAX_SECONDS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.took << " s, " << c.loading << " s loading");
        estimate::Speeds speeds;
        estimate::Loads loads;
        if (c.known) loads[model] = *c.known;
        const bool changed = estimate::learn(speeds, loads, s, TWO_MP, {0.0, c.took}, {0.0, c.loading});
        EXPECT_EQ(changed, c.expected.has_value());
        if (c.expected) {
            EXPECT_NEAR(loads.at(model), *c.expected, 1e-9);
        } else {
            EXPECT_TRUE(speeds.empty());
        }
    }
}

TEST(Speeds, StoredLoadsAreCheckedOnTheWayIn) {
    const struct {
        double value;
        std::optional<double> expected;
    } cases[] = {{0.0, 0.0}, {3.5, 3.5}, {estimate::LOAD_MAX_SECONDS, estimate::LOAD_MAX_SECONDS},
                 {-0.1, std::nullopt}, {estimate::LOAD_MAX_SECONDS + 1, std::nullopt}, {std::nan(""), std::nullopt},
                 {HUGE_VAL, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(estimate::checked_load(c.value), c.expected) << c.value;
}
