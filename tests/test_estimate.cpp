// The time estimate of one photo: the rates, loads, restoration and saving costs.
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
