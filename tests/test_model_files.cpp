// The shipped model files: all there, each true to its kind's contract in ONNX Runtime, and each
// doing its job (the converted networks against their reference, the classical graphs by property).
#include <gtest/gtest.h>

// standard library
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// third party
#include <nlohmann/json.hpp>

// ours
#include "engine/core.h"
#include "engine/models.h"
#include "engine/session.h"
#include "support/test_util.h"

namespace brisora {
namespace {

using models::MODELS;
using models::ModelSpec;
using session::NamedTensor;
using session::Tensor;
namespace fs = std::filesystem;

fs::path models_folder() { return test::build_dir() / "models"; }
fs::path checks_folder() { return test::build_dir() / "model_checks"; }

bool on_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

class ModelFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // tools/setup.sh makes the files after the build; a bare developer build has none.
        if (!fs::is_directory(models_folder())) {
            if (on_ci()) FAIL() << "no model files in " << models_folder();
            GTEST_SKIP() << "no model files: run tools/setup.sh";
        }
        models::set_models_dir(models_folder());
        ASSERT_EQ(session::runtime_error(), "");
    }
    void TearDown() override { models::set_models_dir({}); }
};

/// Runs one file of `spec` on the processor at height × width (ignored for fixed-shape files).
std::vector<float> run_file(const ModelSpec& spec, const fs::path& file, const std::vector<NamedTensor>& inputs,
                            int height, int width, std::vector<std::int64_t>* shape = nullptr) {
    session::BuildRequest request;
    request.spec = spec;
    request.engine = session::ENGINE_CPU;
    request.file = file;
    request.override_dims = !spec.fixed_shape;
    request.height = height;
    request.width = width;
    session::SessionPtr s = session::cpu_backend()->build(request);
    std::vector<Tensor> out = s->run(inputs, {"output"});
    EXPECT_EQ(out.size(), 1u);
    if (shape) *shape = out.at(0).shape();
    return std::vector<float>(out[0].data(), out[0].data() + out[0].size());
}

std::vector<float> run(const ModelSpec& spec, const std::vector<NamedTensor>& inputs, int height, int width,
                       std::vector<std::int64_t>* shape = nullptr) {
    return run_file(spec, spec.path(), inputs, height, width, shape);
}

/// A tensor filled by f(channel, y, x).
Tensor make(std::int64_t c, std::int64_t h, std::int64_t w, const std::function<float(int, int, int)>& f) {
    Tensor t({1, c, h, w});
    for (int k = 0; k < c; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) t.data()[(k * h + y) * w + x] = f(k, y, x);
    return t;
}

/// A photo-like RGB picture: smooth shading, a hard-edged disc and fine stripes.
float scene(int c, int y, int x) {
    float v = 0.3f + 0.25f * std::sin(x * 0.05f + c) * std::cos(y * 0.04f);
    if ((x - 90) * (x - 90) + (y - 120) * (y - 120) < 50 * 50) v += 0.3f;
    if (x > 180 && (y / 3) % 2 == 0) v -= 0.15f;
    return std::clamp(v, 0.02f, 0.98f);
}

double psnr(const std::vector<float>& a, const float* b) {
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * double(a[i] - b[i]);
    return 10.0 * std::log10(1.0 / (se / double(a.size())));
}

float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float d = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

// ---- presence and contracts ------------------------------------------------

TEST_F(ModelFiles, EveryRoleHasItsFiles) { EXPECT_EQ(models::missing_models(), std::vector<std::string>{}); }

/// The inputs of a model's kind at h × w and the output shape its contract promises.
struct Contract {
    std::vector<NamedTensor> inputs;
    std::vector<std::int64_t> output;
    float lo, hi;  // the range of the output's values
};

Contract contract(const ModelSpec& spec, int h, int w) {
    auto grey = [](int, int y, int x) { return float((x * 7 + y * 3) % 32) / 31.0f; };
    auto rgb = [](int c, int y, int x) { return float((x * 5 + y * 3 + c * 11) % 64) / 63.0f; };
    const std::string& k = spec.kind;
    const std::int64_t s = spec.scale;
    if (k == models::SCRATCHES) return {{{"input", make(1, h, w, grey)}}, {1, 1, h, w}, 0, 1};
    if (k == models::INPAINT) {
        Tensor mask = make(1, h, w, [](int, int y, int x) { return (x / 4 + y / 4) % 3 == 0 ? 1.0f : 0.0f; });
        return {{{"input", make(3, h, w, rgb)}, {"mask", mask}}, {1, 3, h, w}, 0, 1};
    }
    if (k == models::COLORIZE) return {{{"input", make(1, h, w, grey)}}, {1, 2, h, w}, -128, 127};
    if (k == models::DENOISE_VIDEO) {
        Tensor noise = make(1, h, w, [](int, int, int) { return 0.1f; });
        return {{{"input", make(15, h, w, rgb)}, {"noise", noise}}, {1, 3, h, w}, 0, 1};
    }
    if (k == models::INTERPOLATE) {
        Tensor t = make(1, 1, 1, [](int, int, int) { return 0.25f; });
        return {{{"img0", make(3, h, w, rgb)}, {"img1", make(3, h, w, grey)}, {"timestep", t}}, {1, 3, h, w}, 0, 1};
    }
    return {{{"input", make(3, h, w, rgb)}}, {1, 3, h * s, w * s}, 0, 1};
}

/// The processor cost of one run of a file at h × w in GFLOP, from what the model tool counted
/// (0 for the classical graphs, which it does not count).
double gflop(const fs::path& file, int h, int w) {
    std::ifstream in(checks_folder() / "flops.json");
    const nlohmann::json flops = nlohmann::json::parse(in, nullptr, false);
    const std::string name = file.filename().string();
    if (flops.is_discarded() || !flops.contains(name)) return 0;
    return flops[name].get<double>() * h * w / 1e9;
}

TEST_F(ModelFiles, EveryFileRunsOnItsContractShapes) {
    for (const ModelSpec& spec : MODELS) {
        // Small sizes of the kind's multiples; a fixed-shape file takes only its tile.
        int h = 16, w = 32;
        if (spec.fixed_shape) h = w = spec.tile;
        if (spec.kind == models::INTERPOLATE) h = 64, w = 128;
        std::vector<fs::path> files{spec.path()};
        if (!spec.gpu_file.empty()) files.push_back(spec.gpu_path());
        if (!spec.int8_file.empty()) files.push_back(spec.int8_path());
        for (const fs::path& file : files) {
            SCOPED_TRACE(file.filename().string());
            if (gflop(file, h, w) > 200) {
                // Minutes of processor time under a loaded machine (x4plus at its fixed tile): the
                // session must come up for its shapes; what the network computes is checked on
                // its free-size file.
                session::BuildRequest request{.spec = spec, .engine = session::ENGINE_CPU, .file = file};
                EXPECT_NO_THROW(session::cpu_backend()->build(request));
                continue;
            }
            Contract c = contract(spec, h, w);
            std::vector<std::int64_t> shape;
            std::vector<float> out = run_file(spec, file, c.inputs, h, w, &shape);
            EXPECT_EQ(shape, c.output);
            auto bad = std::find_if(out.begin(), out.end(),
                                    [&](float v) { return !std::isfinite(v) || v < c.lo || v > c.hi; });
            EXPECT_TRUE(bad == out.end()) << "value " << *bad;
        }
    }
}

// ---- the converted networks --------------------------------------------------

std::vector<float> read_floats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

/// A check written by the model tool: named inputs and the output its numpy run of the ncnn
/// layers gave. `shapes` are the inputs' shapes.
struct Check {
    std::vector<std::vector<float>> data;
    std::vector<NamedTensor> inputs;
    std::vector<float> expected;
};

Check read_check(const std::string& name, const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& shapes) {
    Check c;
    c.data.reserve(shapes.size());
    for (const auto& [key, shape] : shapes) {
        c.data.push_back(read_floats(checks_folder() / (name + "." + key + ".f32")));
        std::size_t n = 1;
        for (std::int64_t d : shape) n *= std::size_t(d);
        // A missing or short check file fails the test instead of feeding the runtime a view
        // of nothing.
        if (c.data.back().size() != n)
            throw std::runtime_error("check file " + name + "." + key + " holds " +
                                     std::to_string(c.data.back().size()) + " values, not " + std::to_string(n) +
                                     " (tools/setup.sh makes it)");
        c.inputs.push_back({key, Tensor::view(c.data.back().data(), shape)});
    }
    c.expected = read_floats(checks_folder() / (name + ".expected.f32"));
    return c;
}

constexpr int CHECK_EDGE = 12;  // the tool's check picture for the enlargers
// How far an enlarger's 8-bit copy may stray from its float network: the largest difference on
// the check picture, and the PSNR of its picture against the float file's on a photo-like scene.
// (Measured: 0.20 and 39.5 dB for the fast enlarger, 0.48 on the check for x4plus, whose 351
// convolutions each add their steps; a wrong scale or zero point gives far worse.)
constexpr float EIGHT_BIT_MAX_DIFF = 0.3f;
constexpr float EIGHT_BIT_MAX_DIFF_DEEP = 0.6f;
constexpr double EIGHT_BIT_PSNR_DB = 35.0;

TEST_F(ModelFiles, ConvertedNetworksMatchTheirNumpyReference) {
    // The tool ran each network in numpy (float64): the converted ones from the ncnn layer
    // definitions, our own from their weight files; ONNX Runtime must give the same picture.
    struct Case {
        std::string id, file, check;
        int c, h, w;
        bool masked;        // the check has a "mask" input too (the filler)
        float tol = 1e-4f;  // the colouring gives a* and b* in tens, not 0..1
    };
    const std::vector<Case> cases{
        {"realesr-general-x4v3", "realesr-general-x4v3.onnx", "realesr-general-x4v3", 3, CHECK_EDGE, CHECK_EDGE, false},
        {"realesrgan-x4plus", "realesrgan-x4plus.onnx", "realesrgan-x4plus", 3, CHECK_EDGE, CHECK_EDGE, false},
        {"realesr-general-x4v3-half", "realesr-general-x4v3-half.onnx", "realesr-general-x4v3-half", 3, CHECK_EDGE,
         CHECK_EDGE, false},
        {"scratch-detector", "scratch-detector.onnx", "scratch-detector", 1, 32, 48, false},
        {"lama", "lama.onnx", "lama", 3, 32, 48, true},
        {"ddcolor-artistic", "ddcolor-artistic.onnx", "ddcolor-artistic", 1, 512, 512, false, 2e-3f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.check);
        std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes{{"input", {1, k.c, k.h, k.w}}};
        if (k.masked) shapes.push_back({"mask", {1, 1, k.h, k.w}});
        Check c = read_check(k.check, shapes);
        std::vector<float> out = run_file(MODELS.at(k.id), models_folder() / k.file, c.inputs, k.h, k.w);
        EXPECT_LT(max_diff(out, c.expected), k.tol);
        if (k.masked) {
            // The check's holes changed something, and nothing outside them moved.
            const std::vector<float>& in = c.data[0];
            const std::vector<float>& mask = c.data[1];
            const std::size_t plane = std::size_t(k.h) * std::size_t(k.w);
            float filled = 0;
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (mask[i % plane] > 0.5f)
                    filled = std::max(filled, std::abs(out[i] - in[i]));
                else
                    ASSERT_EQ(out[i], in[i]) << "pixel " << i;
            }
            EXPECT_GT(filled, 0.05f);
        }
    }
}

TEST_F(ModelFiles, CardFileAgreesWithTheFloatFile) {
    const ModelSpec& spec = MODELS.at("realesr-general-x4v3-half");
    Check c = read_check("realesr-general-x4v3-half", {{"input", {1, 3, CHECK_EDGE, CHECK_EDGE}}});
    std::vector<float> full = run_file(spec, spec.path(), c.inputs, CHECK_EDGE, CHECK_EDGE);
    std::vector<float> half = run_file(spec, spec.gpu_path(), c.inputs, CHECK_EDGE, CHECK_EDGE);
    EXPECT_LT(max_diff(half, full), 1e-2f);
}

TEST_F(ModelFiles, EightBitFilesStayCloseToTheFloatNetworks) {
    // The 8-bit copies against the float64 reference of the check picture, and against the float
    // file on a photo-like scene. They must differ a little: a copy that is not 8-bit inside
    // would give the same values as the float file.
    struct Case {
        std::string id;
        float max_diff;
        double psnr;  // against the float file on the scene; 0: not run (too slow here)
    };
    const std::vector<Case> cases{
        {"realesr-general-x4v3", EIGHT_BIT_MAX_DIFF, EIGHT_BIT_PSNR_DB},
        {"realesrgan-x4plus", EIGHT_BIT_MAX_DIFF_DEEP, 0},
        {"realesr-general-x4v3-half", EIGHT_BIT_MAX_DIFF, EIGHT_BIT_PSNR_DB},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        const ModelSpec& spec = MODELS.at(k.id);
        Check c = read_check(k.id, {{"input", {1, 3, CHECK_EDGE, CHECK_EDGE}}});
        std::vector<float> eight = run_file(spec, spec.int8_path(), c.inputs, CHECK_EDGE, CHECK_EDGE);
        const float d = max_diff(eight, c.expected);
        EXPECT_LT(d, k.max_diff);
        EXPECT_GT(d, 1e-5f);
        if (k.psnr == 0) continue;
        const int n = 48;
        std::vector<NamedTensor> in{{"input", make(3, n, n, [](int ch, int y, int x) { return scene(ch, y + 80, x + 60); })}};
        std::vector<float> full = run(spec, in, n, n);
        std::vector<float> eight_scene = run_file(spec, spec.int8_path(), in, n, n);
        EXPECT_GT(psnr(eight_scene, full.data()), k.psnr);
    }
}

TEST_F(ModelFiles, BlockedFormsMatchPReLUAndWeightedSums) {
    // The processor's float enlargers write PReLU as z + (1 - a) relu(-z) and a sum's weight as a
    // per-channel scale. The model tool's small network of those layers, with slopes of -1.5, 0,
    // 1 and 2.5 among others, against its numpy run of the plain layers.
    const int h = 16, w = 20;
    Check c = read_check("blocked", {{"input", {1, 3, h, w}}});
    std::vector<float> out = run_file(MODELS.at("realesr-general-x4v3"), checks_folder() / "blocked.onnx", c.inputs, h, w);
    float peak = 0;
    for (float v : c.expected) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.5f);
    EXPECT_LT(max_diff(out, c.expected), 1e-5f * peak);
}

TEST_F(ModelFiles, InterpolatorMatchesItsNumpyReference) {
    const int n = 64;
    Check c = read_check("rife", {{"img0", {1, 3, n, n}}, {"img1", {1, 3, n, n}}, {"timestep", {1, 1, 1, 1}}});
    std::vector<float> out = run(MODELS.at("rife"), c.inputs, n, n);
    EXPECT_LT(max_diff(out, c.expected), 1e-4f);
}

TEST_F(ModelFiles, WarpSamplesAtTheFlowWithEdgesHeld) {
    // A hand-made flow with fractional shifts and positions beyond every edge, against a direct
    // bilinear warp; the graph is the one inside the interpolator.
    const int h = 9, w = 13;
    Check c = read_check("warp", {{"img0", {1, 3, h, w}}, {"flow", {1, 2, h, w}}});
    ModelSpec spec = MODELS.at("rife");
    std::vector<float> out = run_file(spec, checks_folder() / "warp.onnx", c.inputs, h, w);
    EXPECT_LT(max_diff(out, c.expected), 1e-5f);
    // Zero flow gives the picture back; a whole-pixel flow reads the neighbour.
    std::vector<float> zero(std::size_t(2) * h * w, 0.0f), right(std::size_t(2) * h * w, 0.0f);
    std::fill(right.begin(), right.begin() + h * w, 1.0f);
    for (auto* flow : {&zero, &right}) {
        std::vector<NamedTensor> in{c.inputs[0], {"flow", Tensor::view(flow->data(), {1, 2, h, w})}};
        std::vector<float> got = run_file(spec, checks_folder() / "warp.onnx", in, h, w);
        const float* pic = c.data[0].data();
        const int dx = flow == &right ? 1 : 0;
        for (int k = 0; k < 3; ++k)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_NEAR(got[(k * h + y) * w + x], pic[(k * h + y) * w + std::min(x + dx, w - 1)], 1e-6f)
                        << k << " " << y << " " << x;
    }
    // A flow gone wild (a network fed garbage) samples the nearest corner, never outside the
    // picture: endless shifts hold at the far edges, NaN counts as no position at all (0).
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        int corner_y, corner_x;
    } wild[] = {{inf, h - 1, w - 1}, {-inf, 0, 0}, {std::numeric_limits<float>::quiet_NaN(), 0, 0}};
    for (const auto& f : wild) {
        std::vector<float> flow(std::size_t(2) * h * w, f.value);
        std::vector<NamedTensor> in{c.inputs[0], {"flow", Tensor::view(flow.data(), {1, 2, h, w})}};
        std::vector<float> got = run_file(spec, checks_folder() / "warp.onnx", in, h, w);
        const float* pic = c.data[0].data();
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < h * w; ++i)
                ASSERT_EQ(got[k * h * w + i], pic[(k * h + f.corner_y) * w + f.corner_x]) << f.value << " " << k;
    }
}

TEST_F(ModelFiles, BlockSearchFindsEachShiftAndHoldsWildGuesses) {
    // Four copies of a textured picture moved by known whole pixels, searched from a zero guess
    // without penalty: every cell whose window stays inside the picture finds its copy's shift
    // exactly. Guesses gone wild (endless, NaN) give vectors held near the picture, never a crash.
    const int h = 32, w = 48;
    const std::size_t plane = std::size_t(h) * w;
    auto pic = [](int y, int x) { return scene(1, 3 * y, 3 * x) + 0.2f * float((x * 7 + y * 13) % 5) / 5.0f; };
    const int shifts[4][2] = {{2, -3}, {0, 0}, {-1, 1}, {3, 3}};
    Tensor ref = make(1, h, w, [&](int, int y, int x) { return pic(y, x); });
    Tensor others({4, 1, h, w});
    for (int n = 0; n < 4; ++n)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                others.data()[n * plane + std::size_t(y) * w + x] = pic(y - shifts[n][0], x - shifts[n][1]);
    Tensor penalty({1});
    penalty.data()[0] = 0.0f;
    const ModelSpec& spec = MODELS.at("fastdvdnet");
    const fs::path file = checks_folder() / "search.onnx";
    auto search = [&](float guess) {
        Tensor g({4, 2, 1, 1});
        std::fill(g.data(), g.data() + g.size(), guess);
        std::vector<std::int64_t> shape;
        std::vector<float> out =
            run_file(spec, file, {{"input", ref}, {"others", others}, {"guess", g}, {"penalty", penalty}}, h, w, &shape);
        EXPECT_EQ(shape, (std::vector<std::int64_t>{4, 2, h / 2, w / 2}));
        return out;
    };
    const std::vector<float> found = search(0.0f);
    const int rows = h / 2, cols = w / 2;
    for (int n = 0; n < 4; ++n)
        for (int i = 3; i < rows - 3; ++i)
            for (int j = 3; j < cols - 3; ++j)
                for (int d = 0; d < 2; ++d)
                    ASSERT_EQ(found[((n * 2 + d) * rows + i) * cols + j], float(shifts[n][d]))
                        << "copy " << n << " cell " << i << "," << j;
    for (float wild : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
        const std::vector<float> out = search(wild);
        for (float v : out) ASSERT_TRUE(std::isfinite(v) && std::abs(v) <= float(w) + 3.0f) << wild << " gave " << v;
    }
}

// ---- the classical graphs ----------------------------------------------------

TEST_F(ModelFiles, PhotoDenoiserRemovesNoiseAndLeavesACleanPictureAlone) {
    const ModelSpec& spec = MODELS.at("scunet-real-gan");
    const int n = spec.tile;
    Tensor clean = make(3, n, n, scene);
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0.0f, 0.05f);
    Tensor noisy =
        make(3, n, n, [&](int c, int y, int x) { return std::clamp(scene(c, y, x) + gauss(rng), 0.0f, 1.0f); });
    std::vector<float> truth(clean.data(), clean.data() + clean.size());
    const double before = psnr(truth, noisy.data());
    std::vector<float> out = run(spec, {{"input", noisy}}, n, n);
    EXPECT_GT(psnr(truth, out.data()) - before, 3.0) << "noisy " << before << " dB";
    std::vector<float> kept = run(spec, {{"input", clean}}, n, n);
    EXPECT_GT(psnr(truth, kept.data()), 40.0);
}

TEST_F(ModelFiles, ScratchDetectorMarksThinLinesAndSpecksNotShadingEdgesOrTexture) {
    const ModelSpec& spec = MODELS.at("scratch-detector");
    const int h = 64, w = 96;
    auto picture = [](int, int y, int x) {
        float v = 0.3f + 0.004f * float(x) + (x > 60 ? 0.3f : 0.0f);  // shading and a broad edge
        if (x == 20) v += 0.45f;                                      // a bright vertical scratch
        if (y >= 40 && y < 42 && x >= 30 && x < 32) v = 0.02f;        // a dark speck
        if (x >= 70 && (x / 2 + y / 2) % 2 == 0) v += 0.3f;           // fine texture as strong
        return v;
    };
    std::vector<float> p = run(spec, {{"input", make(1, h, w, picture)}}, h, w);
    auto at = [&](int y, int x) { return p[y * w + x]; };
    EXPECT_GT(at(10, 20), 0.9f);
    EXPECT_GT(at(40, 30), 0.9f);
    for (int x : {5, 40, 58, 62}) EXPECT_LT(at(10, x), 0.05f) << "x " << x;
    for (int x = 76; x < 90; ++x) EXPECT_LT(at(20, x), 0.1f) << "texture at x " << x;
}

TEST_F(ModelFiles, ScratchDetectorMarksWideTearsAndSpecksThroughTheirMiddle) {
    // Seen at the photo's own resolution, a tear or a large speck is many pixels wide: all of it
    // must be marked, not only its rims, while a broad edge of the same height stays unmarked.
    const ModelSpec& spec = MODELS.at("scratch-detector");
    const int h = 96, w = 128;
    struct Case {
        const char* what;
        int y, x;  // a pixel in its middle
    };
    auto picture = [](int, int y, int x) {
        float v = 0.3f + 0.002f * float(x) + (x > 100 ? 0.3f : 0.0f);       // shading and a broad edge
        if (x >= 20 && x < 32) v = 0.95f;                                    // a bright tear, 12 wide
        if ((y - 60) * (y - 60) + (x - 66) * (x - 66) < 64) v = 0.9f;        // a bright speck, 16 across
        if ((y - 24) * (y - 24) + (x - 66) * (x - 66) < 36) v = 0.05f;       // a dark speck, 12 across
        return v;
    };
    std::vector<float> p = run(spec, {{"input", make(1, h, w, picture)}}, h, w);
    for (const Case& k : {Case{"tear", 40, 26}, Case{"bright speck", 60, 66}, Case{"dark speck", 24, 66}})
        EXPECT_GT(p[k.y * w + k.x], 0.5f) << k.what;
    for (int y = 8; y < h - 8; ++y)
        for (int x : {96, 100, 101, 104}) EXPECT_LT(p[y * w + x], 0.05f) << "edge at " << y << ", " << x;
}

TEST_F(ModelFiles, ScratchDetectorFindsOnePixelLinesWhereverTheyFallInItsBlocks) {
    // The network works on blocks of pixels, so a line one pixel wide must be found at every
    // offset within a block (and within the next level's blocks), bright or dark, across or down,
    // and nothing marked a few pixels off.
    const ModelSpec& spec = MODELS.at("scratch-detector");
    const int n = 96;
    struct Case {
        bool down;  // a vertical line (else horizontal)
        float step;
    };
    for (const Case& k : {Case{true, 0.4f}, Case{true, -0.25f}, Case{false, 0.4f}, Case{false, -0.25f}}) {
        for (int at = 40; at < 48; ++at) {
            SCOPED_TRACE(std::string(k.down ? "vertical " : "horizontal ") + std::to_string(k.step) + " at " +
                         std::to_string(at));
            std::vector<float> p = run(spec, {{"input", make(1, n, n, [&](int, int y, int x) {
                                                    const float v = 0.35f + 0.002f * float(x) + 0.001f * float(y);
                                                    return (k.down ? x : y) == at ? v + k.step : v;
                                                })}},
                                       n, n);
            float on = 1, off = 0;
            for (int t = 16; t < n - 16; ++t) {
                auto pixel = [&](int across) { return k.down ? p[t * n + across] : p[across * n + t]; };
                on = std::min(on, pixel(at));
                off = std::max({off, pixel(at - 4), pixel(at + 4)});
            }
            EXPECT_GT(on, 0.7f);  // even the "gentle" threshold marks it
            EXPECT_LT(off, 0.05f);
        }
    }
}

TEST_F(ModelFiles, InpaintingFillsOnlyTheMaskSmoothly) {
    const ModelSpec& spec = MODELS.at("lama");
    const int h = 64, w = 80;
    auto ramp = [](int c, int y, int x) { return 0.1f + 0.006f * float(x) + 0.003f * float(y) + 0.05f * float(c); };
    auto hole = [](int y, int x) { return y >= 20 && y < 36 && x >= 30 && x < 50; };
    Tensor in = make(3, h, w, [&](int c, int y, int x) { return hole(y, x) ? 1.0f : ramp(c, y, x); });
    Tensor mask = make(1, h, w, [&](int, int y, int x) { return hole(y, x) ? 1.0f : 0.0f; });
    std::vector<float> out = run(spec, {{"input", in}, {"mask", mask}}, h, w);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float v = out[(c * h + y) * w + x];
                if (hole(y, x))
                    ASSERT_NEAR(v, ramp(c, y, x), 0.06f) << c << " " << y << " " << x;
                else
                    ASSERT_EQ(v, in.data()[(c * h + y) * w + x]);
            }
}

TEST_F(ModelFiles, InpaintingContinuesAnEdgeAcrossAFilledLine) {
    // A hard edge between two greys crossing a vertical hole like a widened scratch: the fill
    // must carry the edge through, where a smooth fill leaves a grey band (it gets 78-95 % of
    // these holes within 0.1 and a mean error of 0.015-0.06).
    const ModelSpec& spec = MODELS.at("lama");
    const int h = 64, w = 96;
    struct Case {
        float slope;  // rows per column of the edge
        int width;    // of the hole
    };
    for (const Case& k : std::vector<Case>{{2.0f, 8}, {0.6f, 8}, {0.25f, 6}, {1.0f, 4}}) {
        SCOPED_TRACE("slope " + std::to_string(k.slope) + " width " + std::to_string(k.width));
        auto truth = [&](int, int y, int x) {
            return (float(x) * k.slope - float(y) > 48.0f * k.slope - 32.0f ? 0.8f : 0.25f) + 0.001f * float(x);
        };
        auto hole = [&](int x) { return std::abs(2 * (x - 48)) < k.width; };
        Tensor in = make(3, h, w, [&](int c, int y, int x) { return hole(x) ? 1.0f : truth(c, y, x); });
        Tensor mask = make(1, h, w, [&](int, int, int x) { return hole(x) ? 1.0f : 0.0f; });
        std::vector<float> out = run(spec, {{"input", in}, {"mask", mask}}, h, w);
        double sum = 0;
        int n = 0, close = 0;
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    if (!hole(x)) continue;
                    const double e = std::abs(out[(c * h + y) * w + x] - truth(c, y, x));
                    sum += e;
                    close += e <= 0.1;
                    ++n;
                }
        EXPECT_GE(double(close) / n, 0.97);
        EXPECT_LT(sum / n, 0.012);
    }
}

TEST_F(ModelFiles, ColouringGivesEachPictureItsOwnColours) {
    // A colouring network sees what is around a pixel, not only its grey: the same ramp of greys
    // running across and running down is coloured differently at equal greys (a tint, a function
    // of the grey alone, colours both alike). Its colours stay within the a*b* range of real ones
    // and are not all neutral.
    const ModelSpec& spec = MODELS.at("ddcolor-artistic");
    const int n = spec.tile;
    Tensor across = make(1, n, n, [&](int, int, int x) { return float(x) / float(n - 1); });
    Tensor down = make(1, n, n, [&](int, int y, int) { return float(y) / float(n - 1); });
    std::vector<float> a = run(spec, {{"input", across}}, n, n);
    std::vector<float> d = run(spec, {{"input", down}}, n, n);
    const std::size_t plane = std::size_t(n) * n;
    ASSERT_EQ(a.size(), 2 * plane);
    float differ = 0, widest = 0;
    double chroma = 0;
    for (std::size_t c = 0; c < 2; ++c)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const float va = a[c * plane + std::size_t(y) * n + x], vd = d[c * plane + std::size_t(x) * n + y];
                ASSERT_TRUE(std::isfinite(va) && std::isfinite(vd));
                differ = std::max(differ, std::abs(va - vd));
                widest = std::max({widest, std::abs(va), std::abs(vd)});
            }
    for (std::size_t i = 0; i < plane; ++i) chroma += std::hypot(a[i], a[plane + i]);
    EXPECT_GT(differ, 4.0f);
    EXPECT_LE(widest, 128.0f);
    EXPECT_GT(chroma / double(plane), 2.0);
}

float photo(int c, double x, double y);

/// Five frames (15 × h × w) made by frame(k, c, y, x) with Gaussian noise of `sigma`, and the
/// noise map the video denoiser is told.
struct Clip {
    Tensor frames, noise;
};
Clip noisy_clip(int h, int w, float sigma, float told, const std::function<float(int, int, int, int)>& frame,
                unsigned seed = 3) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0.0f, sigma);
    Tensor f = make(15, h, w, [&](int k, int y, int x) { return frame(k / 3, k % 3, y, x) + gauss(rng); });
    return {f, make(1, h, w, [told](int, int, int) { return told; })};
}

std::vector<float> middle_of(const Tensor& frames) {
    const std::size_t n = frames.size() / 5;
    return std::vector<float>(frames.data() + 2 * n, frames.data() + 3 * n);
}

TEST_F(ModelFiles, VideoDenoiserMatchesItsNumpyReference) {
    // The tool ran the graph's steps in numpy on five noisy frames of a moving picture with a bar
    // crossing it; the 16-bit card file computes the same in half precision.
    const int h = 36, w = 52;
    const ModelSpec& spec = MODELS.at("fastdvdnet");
    Check c = read_check("fastdvdnet", {{"input", {1, 15, h, w}}, {"noise", {1, 1, h, w}}});
    EXPECT_LT(max_diff(run_file(spec, spec.path(), c.inputs, h, w), c.expected), 1e-4f);
    EXPECT_LT(max_diff(run_file(spec, spec.gpu_path(), c.inputs, h, w), c.expected), 0.05f);
    // The check is no still picture: the result is neither the middle frame nor its neighbours' mean.
    const std::vector<float>& in = c.data[0];
    const std::size_t n = std::size_t(3) * h * w;
    float from_middle = 0;
    for (std::size_t i = 0; i < n; ++i) from_middle = std::max(from_middle, std::abs(c.expected[i] - in[2 * n + i]));
    EXPECT_GT(from_middle, 0.02f);
}

TEST_F(ModelFiles, VideoDenoiserTakesTheSmallestFrames) {
    // A tiny video's frames are padded to multiples of 4: the motion search's reduced sizes drop to a
    // pixel or two and the noise estimate has a single block; the result must still be the frame.
    const ModelSpec& spec = MODELS.at("fastdvdnet");
    for (const auto& [h, w] : std::vector<std::pair<int, int>>{{4, 4}, {4, 12}, {12, 4}, {8, 20}}) {
        SCOPED_TRACE(std::to_string(h) + "x" + std::to_string(w));
        auto still = [](int, int c, int y, int x) { return scene(c, 8 * y, 8 * x); };
        Clip clip = noisy_clip(h, w, 0.03f, 0.1f, still);
        for (const fs::path& file : {spec.path(), spec.gpu_path()}) {
            std::vector<float> out = run_file(spec, file, {{"input", clip.frames}, {"noise", clip.noise}}, h, w);
            ASSERT_EQ(out.size(), std::size_t(3) * h * w);
            for (std::size_t i = 0; i < out.size(); ++i) {
                ASSERT_TRUE(std::isfinite(out[i])) << file.filename() << " " << i;
                ASSERT_NEAR(out[i], middle_of(clip.frames)[i], 0.15f) << file.filename() << " " << i;
            }
        }
    }
}

TEST_F(ModelFiles, VideoDenoiserAveragesStillFramesByTheNoiseLevel) {
    const ModelSpec& spec = MODELS.at("fastdvdnet");
    const int h = 32, w = 48;
    const std::size_t frame = std::size_t(3) * h * w;
    Tensor clean = make(3, h, w, scene);
    const std::vector<float> truth(clean.data(), clean.data() + frame);
    for (const fs::path& file : {spec.path(), spec.gpu_path()}) {
        SCOPED_TRACE(file.filename().string());
        auto still = [](int, int c, int y, int x) { return scene(c, y, x); };
        Clip off = noisy_clip(h, w, 0.05f, 0.0f, still), on = noisy_clip(h, w, 0.05f, 0.05f, still);
        // Noise level 0 leaves the middle frame as it is; a level gives the five views' average.
        EXPECT_LT(max_diff(run_file(spec, file, {{"input", off.frames}, {"noise", off.noise}}, h, w),
                           middle_of(off.frames)),
                  2e-3f);
        std::vector<float> out = run_file(spec, file, {{"input", on.frames}, {"noise", on.noise}}, h, w);
        EXPECT_GT(psnr(truth, out.data()), psnr(truth, middle_of(on.frames).data()) + 5.0);
    }
}

TEST_F(ModelFiles, VideoDenoiserRemovesAGrainSpreadOverPixels) {
    // Film-like grain: mostly shared by the three channels and spread over a few pixels, so a
    // residual of neighbouring pixels sees about a quarter of it. On a panning picture the aligned
    // neighbours show it whole and it goes; a frame whose neighbours are another picture (a cut) is
    // still cleaned on its own without being smoothed below its noisy self.
    const ModelSpec& spec = MODELS.at("fastdvdnet");
    const int h = 64, w = 96;
    const std::size_t plane = std::size_t(h) * w;
    auto panned = [](int k, int c, int y, int x) {
        const double u = x - 4.0 * (k - 2), v = y - 2.0 * (k - 2);
        return photo(c, u, v) + float(0.1 * std::sin(1.3 * u + 0.4 * v) * std::cos(0.9 * v - 0.5 * u));
    };
    auto cut = [&](int k, int c, int y, int x) { return k == 2 ? panned(k, c, y, x) : 1.0f - scene(c, y, x); };
    // Per frame: a shared field and a weaker one per channel, each blurred by [1 2 1] / 4 both ways,
    // scaled to a standard deviation of 0.05.
    std::mt19937 rng(11);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> grain(15 * plane);
    auto blurred = [&](std::vector<float> f) {
        std::vector<float> t(plane);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                t[y * w + x] = 0.25f * f[y * w + std::max(x - 1, 0)] + 0.5f * f[y * w + x] +
                               0.25f * f[y * w + std::min(x + 1, w - 1)];
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                f[y * w + x] = 0.25f * t[std::max(y - 1, 0) * w + x] + 0.5f * t[y * w + x] +
                               0.25f * t[std::min(y + 1, h - 1) * w + x];
        return f;
    };
    for (int k = 0; k < 5; ++k) {
        std::vector<float> shared(plane);
        for (float& v : shared) v = gauss(rng);
        shared = blurred(shared);
        for (int c = 0; c < 3; ++c) {
            std::vector<float> own(plane);
            for (float& v : own) v = 0.5f * gauss(rng);
            own = blurred(own);
            for (std::size_t i = 0; i < plane; ++i) grain[(3 * k + c) * plane + i] = shared[i] + own[i];
        }
    }
    double sq = 0;
    for (float v : grain) sq += v * double(v);
    for (float& v : grain) v *= float(0.05 / std::sqrt(sq / double(grain.size())));
    Tensor told = make(1, h, w, [](int, int, int) { return 0.1f; });
    const std::vector<float> truth = [&] {
        Tensor t = make(3, h, w, [&](int c, int y, int x) { return panned(2, c, y, x); });
        return std::vector<float>(t.data(), t.data() + 3 * plane);
    }();
    for (const fs::path& file : {spec.path(), spec.gpu_path()}) {
        SCOPED_TRACE(file.filename().string());
        for (bool is_cut : {false, true}) {
            SCOPED_TRACE(is_cut ? "a cut" : "a pan");
            Tensor frames = make(15, h, w, [&](int k, int y, int x) {
                const float clean = is_cut ? cut(k / 3, k % 3, y, x) : panned(k / 3, k % 3, y, x);
                return clean + grain[(std::size_t(k) * h + y) * w + x];
            });
            const double noisy = psnr(truth, middle_of(frames).data());
            const double out = psnr(truth, run_file(spec, file, {{"input", frames}, {"noise", told}}, h, w).data());
            // Measured +2.4 dB on the pan; trusting the residual alone gave +0.1.
            EXPECT_GT(out, noisy + (is_cut ? 0.0 : 1.5)) << "noisy " << noisy << " dB";
        }
    }
}

TEST_F(ModelFiles, VideoDenoiserFollowsMotionAndNeverBlendsWhatMoved) {
    // A picture panning 4 pixels a frame to the right and 2 down, under noise: aligned, the
    // neighbours clean it by more than 4 dB (still frames: 5); averaged where they lie they would smear
    // it. The same middle frame between neighbours of another picture (a cut) is cleaned on its own
    // and keeps no trace of them.
    const ModelSpec& spec = MODELS.at("fastdvdnet");
    const int h = 64, w = 96;
    const std::size_t frame = std::size_t(3) * h * w;
    // Fine texture over the photo, which a frame cleaned on its own cannot tell from the noise.
    auto panned = [](int k, int c, int y, int x) {
        const double u = x - 4.0 * (k - 2), v = y - 2.0 * (k - 2);
        return photo(c, u, v) + float(0.1 * std::sin(1.3 * u + 0.4 * v) * std::cos(0.9 * v - 0.5 * u));
    };
    auto cut = [&](int k, int c, int y, int x) { return k == 2 ? panned(k, c, y, x) : 1.0f - scene(c, y, x); };
    Tensor clean = make(3, h, w, [&](int c, int y, int x) { return panned(2, c, y, x); });
    const std::vector<float> truth(clean.data(), clean.data() + frame);
    for (const fs::path& file : {spec.path(), spec.gpu_path()}) {
        SCOPED_TRACE(file.filename().string());
        Clip pan = noisy_clip(h, w, 0.04f, 0.1f, panned), alone = noisy_clip(h, w, 0.04f, 0.1f, cut);
        const double noisy = psnr(truth, middle_of(pan.frames).data());
        std::vector<float> out = run_file(spec, file, {{"input", pan.frames}, {"noise", pan.noise}}, h, w);
        std::vector<float> own = run_file(spec, file, {{"input", alone.frames}, {"noise", alone.noise}}, h, w);
        EXPECT_GT(psnr(truth, out.data()), noisy + 4.0);
        EXPECT_GT(psnr(truth, own.data()), noisy + 1.0);
        EXPECT_GT(psnr(truth, out.data()), psnr(truth, own.data()) + 1.5);
        // No pull toward the cut's neighbours: the error leans toward them no more than away.
        double lean = 0;
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const std::size_t i = (std::size_t(c) * h + y) * w + x;
                    lean += (own[i] - truth[i]) * (1.0f - scene(c, y, x) > truth[i] ? 1.0 : -1.0);
                }
        EXPECT_LT(std::abs(lean / double(frame)), 0.01);  // neighbours blended in lean 0.03-0.04
    }
}

TEST_F(ModelFiles, VideoDenoiserLeavesNoGhostOfAMovingThinLine) {
    // A one-pixel bright line crossing a still textured picture 6 pixels a frame: the middle
    // frame's line stays, and where the neighbours had it nothing shows (an average of the five
    // frames would leave four faint copies at a fifth of the line's contrast).
    const ModelSpec& spec = MODELS.at("fastdvdnet");
    const int h = 48, w = 96;
    auto at = [](int k) { return 36 + 6 * (k - 2); };
    auto frames = [&](int k, int c, int y, int x) { return x == at(k) ? 0.95f : scene(c, y, x) * 0.6f; };
    for (const fs::path& file : {spec.path(), spec.gpu_path()}) {
        SCOPED_TRACE(file.filename().string());
        Clip clip = noisy_clip(h, w, 0.02f, 0.1f, frames);
        std::vector<float> out = run_file(spec, file, {{"input", clip.frames}, {"noise", clip.noise}}, h, w);
        for (int k = 0; k < 5; ++k) {
            double lift = 0;
            for (int c = 0; c < 3; ++c)
                for (int y = 0; y < h; ++y) lift += out[(std::size_t(c) * h + y) * w + at(k)] - frames(2, c, y, at(k));
            lift /= 3.0 * h;
            if (k == 2)
                EXPECT_GT(lift, -0.05) << "the middle frame's line faded";
            else
                EXPECT_LT(std::abs(lift), 0.02) << "a ghost of frame " << k << "'s line";
        }
    }
}

// ---- frame interpolation --------------------------------------------------------

/// A photo-like picture defined everywhere, so it can be moved by any amount: smooth shading,
/// texture at several scales and hard edges.
float photo(int c, double x, double y) {
    double v = 0.45 + 0.18 * std::sin(x * 0.045 + 0.7 * c) * std::cos(y * 0.037) +
               0.08 * std::sin(x * 0.21 + y * 0.13) * std::sin(y * 0.17 - x * 0.05 + c);
    if ((x - 70) * (x - 70) + (y - 60) * (y - 60) < 30 * 30) v += 0.22;
    if (std::fmod(std::abs(x + 0.5 * y), 40.0) < 6.0) v -= 0.15;
    return float(std::clamp(v, 0.02, 0.98));
}

/// `photo` moved: the point (x, y) shows what was at (x, y) turned by -angle about the centre,
/// then moved back by (dx, 0).
Tensor moved(int h, int w, double dx, double angle) {
    const double cx = w / 2.0, cy = h / 2.0, cs = std::cos(angle), sn = std::sin(angle);
    return make(3, h, w, [&](int c, int y, int x) {
        const double u = x - cx, v = y - cy;
        return photo(c, cx + cs * u + sn * v - dx, cy - sn * u + cs * v);
    });
}

/// PSNR of a against b inside a border of `margin` pixels (content enters and leaves there).
double inner_psnr(const std::vector<float>& a, const Tensor& b, int h, int w, int margin) {
    double se = 0;
    std::size_t n = 0;
    for (int c = 0; c < 3; ++c)
        for (int y = margin; y < h - margin; ++y)
            for (int x = margin; x < w - margin; ++x, ++n) {
                const std::size_t i = (std::size_t(c) * h + y) * w + x;
                se += (a[i] - b.data()[i]) * double(a[i] - b.data()[i]);
            }
    return 10.0 * std::log10(double(n) / se);
}

Tensor timestep(float t) { return make(1, 1, 1, [t](int, int, int) { return t; }); }

TEST_F(ModelFiles, InterpolatorFollowsMotionBetterThanACrossFade) {
    const ModelSpec& spec = MODELS.at("rife");
    const int h = 128, w = 192;
    struct Motion {
        const char* name;
        double dx, angle;  // between the two frames
    };
    for (const Motion& m : {Motion{"shift by 8", 8.0, 0.0}, Motion{"turn by 3 degrees", 0.0, 3.0 * M_PI / 180.0}}) {
        SCOPED_TRACE(m.name);
        Tensor a = moved(h, w, 0, 0), b = moved(h, w, m.dx, m.angle), truth = moved(h, w, m.dx / 2, m.angle / 2);
        std::vector<float> mid = run(spec, {{"img0", a}, {"img1", b}, {"timestep", timestep(0.5f)}}, h, w);
        std::vector<float> fade(a.size());
        for (std::size_t i = 0; i < fade.size(); ++i) fade[i] = 0.5f * (a.data()[i] + b.data()[i]);
        const double model = inner_psnr(mid, truth, h, w, 12), blend = inner_psnr(fade, truth, h, w, 12);
        EXPECT_GT(model, blend + 3.0) << "model " << model << " dB, cross-fade " << blend << " dB";
    }
}

TEST_F(ModelFiles, InterpolatorGivesTheFramesAtTheirOwnTimesAndKeepsStillContent) {
    const ModelSpec& spec = MODELS.at("rife");
    const int h = 64, w = 128;
    Tensor a = moved(h, w, 0, 0), b = moved(h, w, 5, 0);
    auto values = [](const Tensor& t) { return std::vector<float>(t.data(), t.data() + t.size()); };
    struct Case {
        const Tensor* second;
        float t;
        const Tensor* expected;
        float tolerance;
    };
    for (const Case& k : {Case{&a, 0.0f, &a, 1.0f / 255}, Case{&a, 1.0f, &a, 1.0f / 255},
                          Case{&a, 0.5f, &a, 4.0f / 255}, Case{&b, 0.0f, &a, 0.0f}, Case{&b, 1.0f, &b, 0.0f}}) {
        std::vector<float> out = run(spec, {{"img0", a}, {"img1", *k.second}, {"timestep", timestep(k.t)}}, h, w);
        EXPECT_LE(max_diff(out, values(*k.expected)), k.tolerance)
            << "t " << k.t << (k.second == &a ? " still" : " moving");
    }
}

}  // namespace
}  // namespace brisora
