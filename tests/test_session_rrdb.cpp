// The "standard" enlarger's network on our own kernels against ONNX Runtime running the same
// files, and every other graph left to ONNX Runtime.
#include <gtest/gtest.h>

// standard library
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// ours
#include "engine/core.h"
#include "engine/session.h"
#include "engine/session_rrdb.h"
#include "engine/winograd.h"
#include "support/log_capture.h"
#include "support/onnx_writer.h"
#include "support/own_sessions.h"
#include "support/rrdb_writer.h"
#include "support/test_util.h"

namespace brisora::session {
namespace {

using test::rrdb_network;
using test::RrdbOptions;

class RrdbSessions : public test::OwnSessions {
protected:
    static float worst_difference(const std::filesystem::path& file, int height, int width) {
        return OwnSessions::worst_difference(build_rrdb_session, file, height, width);
    }
};

TEST_F(RrdbSessions, WrittenNetworksMatchOnnxRuntime) {
    test::TempDir dir;
    struct Case {
        const char* name;
        RrdbOptions options;
        int height, width;
    };
    std::vector<Case> cases;
    cases.push_back({"4x, sides off the 4 x 4 tiles", {}, 13, 18});
    RrdbOptions wide;
    wide.features = 32;
    wide.growth = 32;
    wide.residuals = 1;
    wide.doublings = 1;
    cases.push_back({"2x, 32 features", wide, 9, 7});
    RrdbOptions banded;
    banded.residuals = 1;
    // More rows than one band of the tail takes: the cuts between bands must not show.
    cases.push_back({"bands", banded, 2 * RRDB_TAIL_PIXELS / 300 + 7, 300});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name).substr(0, 2) + ".onnx");
        test::write_file(path, rrdb_network(c.options));
        EXPECT_LE(worst_difference(path, c.height, c.width), 1e-6f);  // 6e-8 seen
    }
}

TEST_F(RrdbSessions, TheStandardEnlargerMatchesOnnxRuntime) {
    const auto file = test::build_dir() / "models" / "realesrgan-x4plus.onnx";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "no model files: run tools/setup.sh";
    // 23 blocks of 15 convolutions summed in another order than ONNX Runtime's: 2.0e-6 apart at most
    // here, 8.9e-6 on 120 × 200 (two bands of the tail).
    EXPECT_LE(worst_difference(file, 21, 30), 1e-5f);
}

TEST_F(RrdbSessions, OtherGraphsAreLeftToOnnxRuntime) {
    test::TempDir dir;
    struct Case {
        const char* name;
        RrdbOptions options;
    };
    std::vector<Case> cases;
    RrdbOptions relu;
    relu.activation = "Relu";
    cases.push_back({"another activation", relu});
    RrdbOptions odd;
    odd.growth = 8;
    cases.push_back({"a growth off the kernels' channel step", odd});
    RrdbOptions linear;
    linear.resize_mode = "linear";
    cases.push_back({"a linear upsampling", linear});
    RrdbOptions flat;
    flat.outer_sum = false;
    cases.push_back({"no residual block sum", flat});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "changed.onnx";
        test::write_file(path, rrdb_network(c.options));
        std::string why;
        EXPECT_EQ(build_rrdb_session(request(path, 8, 8), &why), nullptr);
        EXPECT_FALSE(why.empty());
    }
    // Through the processor's backend a changed file runs on ONNX Runtime, the network on ours.
    test::LogCapture log;
    _force_kernels(Kernels::OWN);
    test::write_file(dir / "changed.onnx", rrdb_network(relu));
    SessionPtr s = cpu_backend()->build(request(dir / "changed.onnx", 8, 8));
    auto pixels = picture(8, 8, 2);
    EXPECT_EQ(run(*s, pixels, 8, 8).shape(), (std::vector<std::int64_t>{1, 3, 32, 32}));
    EXPECT_TRUE(log.has("changed.onnx runs on ONNX Runtime (")) << log.text();
    test::write_file(dir / "good.onnx", rrdb_network({}));
    cpu_backend()->build(request(dir / "good.onnx", 8, 8));
    EXPECT_TRUE(log.has("good.onnx runs on our own kernels (" + winograd::variant() + ")")) << log.text();
}

}  // namespace
}  // namespace brisora::session
