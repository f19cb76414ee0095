// The fast enlargers on our own kernels against ONNX Runtime running the same files, and every
// other graph left to ONNX Runtime.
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
#include "engine/models.h"
#include "engine/session.h"
#include "engine/session_compact.h"
#include "engine/winograd.h"
#include "support/log_capture.h"
#include "support/onnx_writer.h"
#include "support/own_sessions.h"
#include "support/test_util.h"

namespace brisora::session {
namespace {

// Our kernels sum in another order than ONNX Runtime's (and through the Winograd transforms): on
// outputs within 0..1 the real 34-layer files came 1.3e-6 apart at most; this leaves some margin.
constexpr float TOLERANCE = 1e-5f;

class CompactSessions : public test::OwnSessions {
protected:
    static float worst_difference(const std::filesystem::path& file, int height, int width) {
        return OwnSessions::worst_difference(build_compact_session, file, height, width);
    }
};

TEST_F(CompactSessions, WrittenNetworksMatchOnnxRuntime) {
    test::TempDir dir;
    struct Case {
        const char* name;
        test::CompactOptions options;
        int height, width;
    };
    std::vector<Case> cases;
    cases.push_back({"2x, pixel shuffle CRD", {}, 19, 23});
    test::CompactOptions four;
    four.scale = 4;
    four.body = 3;
    cases.push_back({"4x, 48 outputs", four, 9, 14});
    test::CompactOptions dcr;
    dcr.mode = "DCR";
    cases.push_back({"shuffle DCR", dcr, 8, 8});
    test::CompactOptions open;
    open.clip = false;
    open.features = 32;
    open.body = 0;
    cases.push_back({"no clip, 32 features, no body", open, 1, 5});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name).substr(0, 2) + ".onnx");
        test::write_file(path, test::compact_enlarger(c.options));
        EXPECT_LE(worst_difference(path, c.height, c.width), TOLERANCE);
    }
}

TEST_F(CompactSessions, TheFastEnlargersMatchOnnxRuntime) {
    const std::filesystem::path models = test::build_dir() / "models";
    for (const char* name : {"realesr-general-x4v3-half.onnx", "realesr-general-x4v3.onnx"}) {
        SCOPED_TRACE(name);
        if (!std::filesystem::exists(models / name)) GTEST_SKIP() << "no model files: run tools/setup.sh";
        // A window whose sides are not multiples of the kernels' 4 × 4 tiles.
        EXPECT_LE(worst_difference(models / name, 45, 62), TOLERANCE);
    }
}

TEST_F(CompactSessions, OtherGraphsAreLeftToOnnxRuntime) {
    test::TempDir dir;
    struct Case {
        const char* name;
        test::CompactOptions options;
    };
    std::vector<Case> cases;
    test::CompactOptions sigmoid;
    sigmoid.activation = "Sigmoid";
    cases.push_back({"another activation", sigmoid});
    test::CompactOptions extra;
    extra.extra_node = true;
    cases.push_back({"nodes after the end", extra});
    test::CompactOptions odd;
    odd.mode = "XYZ";
    cases.push_back({"an unknown shuffle", odd});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "changed.onnx";
        test::write_file(path, test::compact_enlarger(c.options));
        std::string why;
        EXPECT_EQ(build_compact_session(request(path, 8, 8), &why), nullptr);
        EXPECT_FALSE(why.empty());
    }
    // Through the processor's backend it still runs, on ONNX Runtime, and says so once.
    const auto path = dir / "changed.onnx";
    test::write_file(path, test::compact_enlarger(sigmoid));
    test::LogCapture log;
    _force_kernels(Kernels::OWN);
    SessionPtr s = cpu_backend()->build(request(path, 8, 8));
    auto pixels = picture(8, 8, 2);
    EXPECT_EQ(run(*s, pixels, 8, 8).shape(), (std::vector<std::int64_t>{1, 3, 16, 16}));
    EXPECT_TRUE(log.has("changed.onnx runs on ONNX Runtime (")) << log.text();
    // The same file written as the network our kernels take goes to them.
    const auto good = dir / "good.onnx";
    test::write_file(good, test::compact_enlarger({}));
    cpu_backend()->build(request(good, 8, 8));
    cpu_backend()->build(request(good, 8, 8));
    EXPECT_TRUE(log.has("good.onnx runs on our own kernels (" + winograd::variant() + ")")) << log.text();
    const std::string text = log.text();
    EXPECT_EQ(text.find("good.onnx runs"), text.rfind("good.onnx runs")) << "logged once";
    // And with the runtime's kernels asked for, the file is not even read by us.
    _force_kernels(Kernels::RUNTIME);
    test::write_file(dir / "third.onnx", test::compact_enlarger({}));
    cpu_backend()->build(request(dir / "third.onnx", 8, 8));
    EXPECT_FALSE(log.has("third.onnx runs on")) << log.text();
}

TEST_F(CompactSessions, RefusesInputsItWasNotBuiltFor) {
    test::TempDir dir;
    test::write_file(dir / "m.onnx", test::compact_enlarger({}));
    std::string why;
    SessionPtr s = build_compact_session(request(dir / "m.onnx", 8, 10), &why);
    ASSERT_NE(s, nullptr) << why;
    auto pixels = picture(10, 8, 1);
    EXPECT_THROW(run(*s, pixels, 10, 8), RuntimeError);  // the other way round
    EXPECT_THROW(s->run({{"image", Tensor::view(pixels.data(), {1, 3, 8, 10})}}, {"output"}), RuntimeError);
    EXPECT_THROW(s->run({{"input", Tensor::view(pixels.data(), {1, 3, 8, 10})}}, {"result"}), RuntimeError);
    EXPECT_NO_THROW(run(*s, pixels, 8, 10));
}

}  // namespace
}  // namespace brisora::session
