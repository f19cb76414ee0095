// Old-photo restoration: the runner's card fallback, scratch detection and filling, colouring,
// and the restoration's steps, progress and determinism.
#include <gtest/gtest.h>

// standard library
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// ours
#include "engine/colour.h"
#include "engine/core.h"
#include "engine/models.h"
#include "engine/resample.h"
#include "engine/restore.h"
#include "engine/session.h"
#include "support/test_util.h"

namespace brisora::restore {
namespace {

using session::NamedTensor;
using session::Tensor;
using Shape = std::vector<std::int64_t>;

// ---- a processor backend that records what it is asked and answers as told -------------

struct Recorder : session::Backend {
    // One entry per call of a session's run(). The shapes keep the order in which the inputs were
    // passed, so tests can index them: shapes[0] is the picture and, for LaMa, shapes[1] is the
    // mask.
    struct Run {
        std::string model;
        std::vector<Shape> shapes;
        std::vector<std::vector<float>> inputs;  // only with keep_inputs
    };
    using Respond = std::function<Tensor(const std::string& model, const std::vector<NamedTensor>&)>;

    // Guards builds and runs while sessions are built or run. The tests read both lists without
    // it, so they do that when no run can be adding to them.
    std::mutex mutex;
    Respond respond;
    bool keep_inputs = false;
    std::vector<session::BuildRequest> builds;
    std::vector<Run> runs;

    std::string wanted_provider() const override { return session::CPU_PROVIDER; }
    session::SessionPtr build(const session::BuildRequest& request) override;

    // Adds the comparison result, 0 or 1, for each recorded run, so a model that never ran gives
    // 0. It takes no lock, so call it once the work under test has finished.
    std::size_t runs_of(const std::string& model) {
        std::size_t n = 0;
        for (const Run& r : runs) n += r.model == model;
        return n;
    }
};

// A session that computes nothing itself: it notes the call in its Recorder and returns what the
// Recorder's respond function makes of the inputs.
struct RecordedSession : session::Session {
    // A bare pointer, so a session must not outlive its Recorder. This is why the tests release
    // the sessions before the backend is replaced or taken away.
    Recorder* owner;
    std::string model;
    // The list of wanted outputs is ignored. The answer is one tensor, whatever was asked for.
    std::vector<Tensor> run(const std::vector<NamedTensor>& inputs, const std::vector<std::string>&) override {
        {
            // The lock covers the recording and ends with this block, so respond below runs
            // without it.
            std::lock_guard<std::mutex> guard(owner->mutex);
            Recorder::Run r{model, {}, {}};
            for (const NamedTensor& t : inputs) {
                r.shapes.push_back(t.tensor.shape());
                // The values are copied, because a tensor can be a view of the caller's buffer,
                // which may be reused or gone by the time the test looks.
                if (owner->keep_inputs) r.inputs.emplace_back(t.tensor.data(), t.tensor.data() + t.tensor.size());
            }
            owner->runs.push_back(std::move(r));
        }
        return {owner->respond(model, inputs)};
    }
    std::vector<std::string> providers() const override { return {session::CPU_PROVIDER}; }
};

// Defined after RecordedSession because make_shared needs the complete type. The session takes the
// spec's id as its model name, which is the name that runs_of() and the respond functions compare
// with.
session::SessionPtr Recorder::build(const session::BuildRequest& request) {
    std::lock_guard<std::mutex> guard(mutex);
    builds.push_back(request);
    auto s = std::make_shared<RecordedSession>();
    s->owner = this;
    s->model = request.spec.id;
    return s;
}

// The reference points into `inputs` and is valid only as long as that vector. A missing name
// throws, so an engine that names its inputs differently fails the test instead of being answered
// with something else.
const Tensor& input_named(const std::vector<NamedTensor>& inputs, const std::string& name) {
    for (const NamedTensor& t : inputs)
        if (t.name == name) return t.tensor;
    throw std::runtime_error("no input " + name);
}

/// The detector gives back its input; LaMa puts `fill_value` where the mask is set;
/// the colour model gives constant a*, b*.
Recorder::Respond simple_models(float fill_value = 0.5f, float a = 0.0f, float b = 0.0f) {
    // Captures by value, since the function is kept in the Recorder long after the parameters are
    // gone.
    return [=](const std::string& model, const std::vector<NamedTensor>& inputs) {
        const Tensor& in = input_named(inputs, "input");
        if (model == "scratch-detector") {
            Tensor out(in.shape());
            std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
            return out;
        }
        if (model == "lama") {
            const Tensor& mask = input_named(inputs, "mask");
            Tensor out(in.shape());
            const std::size_t plane = mask.size();
            // Channels lie one after the other, so sample i of channel c is at c * plane + i. The
            // mask has a single plane, which is applied to all three channels.
            for (std::size_t c = 0; c < 3; ++c)
                for (std::size_t i = 0; i < plane; ++i)
                    out.data()[c * plane + i] = mask.data()[i] > 0.5f ? fill_value : in.data()[c * plane + i];
            return out;
        }
        // Any other model is answered as the colour model: one lightness channel in, two channels
        // out. For an input of {1, 1, 512, 512} the output is {1, 2, 512, 512}, with a* in the
        // first 262144 values and b* in the next 262144.
        Shape shape = in.shape();
        shape[1] = 2;
        Tensor out(shape);
        const std::size_t plane = in.size();
        std::fill_n(out.data(), plane, a);
        std::fill_n(out.data() + plane, plane, b);
        return out;
    };
}

// ---- pictures ------------------------------------------------------------------------

Array random_picture(int h, int w, unsigned seed = 1, float lo = 0.0f, float hi = 1.0f) {
    // The generator starts from the given seed on each call, so equal arguments give the same
    // picture again. The tests that compare two runs or rebuild the expected grey depend on this.
    Array a(h, w, 3, DType::F32);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    for (std::size_t i = 0; i < a.value_count(); ++i) a.data<float>()[i] = u(gen);
    return a;
}

Array constant_picture(int h, int w, float r, float g, float b) {
    Array a(h, w, 3, DType::F32);
    for (std::size_t i = 0; i < a.pixel_count(); ++i) {
        a.data<float>()[3 * i] = r;
        a.data<float>()[3 * i + 1] = g;
        a.data<float>()[3 * i + 2] = b;
    }
    return a;
}

// Relies on a new Array being filled with zeros. Tests set single pixels to 1 in the result to
// mark holes.
Array empty_mask(int h, int w) { return Array(h, w, 1, DType::U8); }

// Shape and type are compared first, so memcmp never reads beyond the shorter buffer. Comparing
// bytes is stricter than comparing floats: 0.0 and -0.0 count as different here.
bool same_bytes(const Array& a, const Array& b) {
    return a.same_shape(b) && a.dtype() == b.dtype() && std::memcmp(a.bytes(), b.bytes(), a.byte_size()) == 0;
}

// Fixture for tests that touch process-wide state: the models folder, the session table, the
// installed backends and the flag for a broken card. Each test starts from known values and leaves
// none of its own behind.
class Restore : public ::testing::Test {
protected:
    void SetUp() override {
        models::set_models_dir(test::build_dir() / "test_models");
        session::release_sessions();
        // The lock is taken after release_sessions(), so that call is not made with the table lock
        // held. The flag itself is written under the lock.
        std::lock_guard<std::mutex> guard(session::_table_lock());
        session::_set_gpu_broken_locked(false);
    }
    void TearDown() override {
        // Sessions go first: a recorded session points to its Recorder, which may be destroyed as
        // soon as the backend is taken away below.
        session::release_sessions();
        session::set_backend(session::ENGINE_CPU, nullptr);
        session::set_backend(session::ENGINE_GPU, nullptr);
        std::lock_guard<std::mutex> guard(session::_table_lock());
        session::_set_gpu_broken_locked(false);
        models::set_models_dir({});
    }
    /// Installs a recording processor backend answering with `respond`.
    std::shared_ptr<Recorder> record(Recorder::Respond respond = simple_models()) {
        // The backend stays installed after the caller drops the returned pointer, so a test that
        // needs no records can ignore the result. A second call replaces the first Recorder.
        auto r = std::make_shared<Recorder>();
        r->respond = std::move(respond);
        session::set_backend(session::ENGINE_CPU, r);
        return r;
    }
};

// ---- sizes -------------------------------------------------------------------------------

TEST(RestoreSizes, Round16HalvesGoToEven) {
    // The value is divided by 16, rounded with halves to even, and multiplied back, with 16 as the
    // smallest result. 24 / 16 = 1.5 gives 2 and so 32; 40 / 16 = 2.5 also gives 2 and so 32; 8 /
    // 16 = 0.5 gives 0, which is raised to 16.
    const std::pair<double, int> cases[] = {{0, 16},   {7, 16},   {8, 16},   {24, 32},  {40, 32},
                                            {56, 64},  {100, 96}, {264, 256}, {280, 288}, {4000, 4000}};
    for (const auto& [v, want] : cases) EXPECT_EQ(_round16(v), want) << v;
}

TEST(RestoreSizes, WorkingSizesAndRadiiFollowTheTable) {
    struct Case {
        int h, w, sh, sw;
    };
    // Both sides are first rounded to multiples of 16, then the short side becomes 256 and the
    // long side follows and is rounded again. 100 × 5000 becomes 96 × 4992, and 4992 / 96 × 256 =
    // 13312. 24 × 40 becomes 32 × 32 after the first rounding, hence the square result.
    const Case cases[] = {{3000, 4000, 256, 336}, {4000, 6000, 256, 384}, {1080, 1920, 256, 448},
                          {4000, 3000, 336, 256}, {24, 40, 256, 256},     {10, 10, 256, 256},
                          {100, 5000, 256, 13312}};
    for (const Case& c : cases) {
        EXPECT_EQ(_working_size(c.h, c.w), std::make_pair(c.sh, c.sw)) << c.h << "x" << c.w;
    }
    // The wanted values fit 0.6 × short side / 256, rounded half to even and at least 2. 1066
    // gives 2.498 and so 2, 1067 gives 2.501 and so 3, 1920 gives 4.5 and so 4, and 4480 gives
    // 10.5 and so 10.
    const std::pair<int, int> radii[] = {{10, 2},   {1066, 2}, {1067, 3}, {1080, 3}, {1493, 3}, {1920, 4},
                                         {2000, 5}, {3000, 7}, {3200, 8}, {4000, 9}, {4480, 10}};
    for (const auto& [side, r] : radii) {
        // Tried in both orientations: the radius depends on the shorter side, and the side that is
        // 500 longer must have no influence.
        EXPECT_EQ(_mask_radius(side, side + 500), r) << side;
        EXPECT_EQ(_mask_radius(side + 500, side), r) << side;
    }
}

// A named side is an upper limit for the short side, while the default of 256 is a target. 10 × 10
// therefore stays at 16 × 16 with 2048 named, but grows to 256 × 256 when no size is named.
TEST(RestoreSizes, NamedWorkingSizeShrinksOnlyLargerPhotos) {
    struct Case {
        int named, h, w, sh, sw;
    };
    const Case cases[] = {
        {1024, 3000, 4000, 1024, 1360},  // 3008 × 4000 shrunk: 4000 / 3008 × 1024 = 1361.7
        {1024, 4000, 3000, 1360, 1024},
        {1024, 800, 600, 800, 608},      // smaller: its own rounded size (600 / 16 = 37.5 → 38)
        {1024, 1024, 2000, 1024, 2000},  // exactly the named side: kept
        {1024, 1040, 1040, 1024, 1024},  // one step larger: shrunk
        {2048, 10, 10, 16, 16},          // never enlarged beyond the rounding
        {2048, 3000, 4000, 2048, 2720},
        {64, 100, 5000, 64, 3328},       // 96 × 4992 shrunk: the long side stays unbounded
    };
    for (const Case& c : cases)
        EXPECT_EQ(_working_size(c.h, c.w, c.named), std::make_pair(c.sh, c.sw)) << c.named << ": " << c.h << "x" << c.w;
    // A map at the photo's own size widens by the least; a shrunk one by its footprint.
    const struct {
        // The same rule with the map's short side as divisor: 0.6 × 4480 / 512 = 5.25 gives 5, and
        // 0.6 × 2048 / 2048 = 0.6 is raised to the minimum of 2.
        int h, w, short_side, r;
    } radii[] = {{2048, 3000, 2048, 2}, {3000, 4000, 2048, 2}, {4480, 6000, 512, 5}, {4000, 3000, 1024, 2},
                 {3000, 4000, 256, 7}};
    for (const auto& c : radii) EXPECT_EQ(_mask_radius(c.h, c.w, c.short_side), c.r) << c.h << "x" << c.w;
}

TEST(RestoreSizes, ThresholdsByStrength) {
    EXPECT_EQ(threshold_for("gentle"), 0.7);
    EXPECT_EQ(threshold_for("normal"), 0.4);
    EXPECT_EQ(threshold_for("strong"), 0.25);
    // Names are matched with their case. An unknown or empty name gives the default threshold and
    // no error.
    EXPECT_EQ(threshold_for("Strong"), SCRATCH_THRESHOLD);
    EXPECT_EQ(threshold_for(""), SCRATCH_THRESHOLD);
}

// ---- detection -------------------------------------------------------------------------

TEST_F(Restore, DetectorSeesTheWorkingSize) {
    struct Case {
        int h, w, sh, sw;
    };
    const Case cases[] = {{3000, 4000, 256, 336}, {1080, 1920, 256, 448}, {24, 40, 256, 256}};
    for (const Case& c : cases) {
        // A new Recorder for each case, so the counts of builds and runs below start from zero.
        auto rec = record();
        _Runner runner(session::ENGINE_CPU);
        const Array map = scratch_probability(constant_picture(c.h, c.w, 0.2f, 0.4f, 0.6f), runner);
        ASSERT_EQ(rec->builds.size(), 1u);
        // The session is built for this one size, so height and width in the request have to equal
        // the shape that is later run.
        EXPECT_TRUE(rec->builds[0].override_dims);
        EXPECT_EQ(rec->builds[0].height, c.sh);
        EXPECT_EQ(rec->builds[0].width, c.sw);
        ASSERT_EQ(rec->runs.size(), 1u);
        // One input with one channel: the detector is given grey, although the photo is coloured.
        EXPECT_EQ(rec->runs[0].shapes, (std::vector<Shape>{{1, 1, c.sh, c.sw}}));
        EXPECT_EQ(map.height(), c.sh);
        EXPECT_EQ(map.width(), c.sw);
        // The next case installs another Recorder and this one is destroyed, so no session may
        // keep pointing to it. It also makes the next case build a session of its own.
        session::release_sessions();
    }
}

/// A models folder holding the test models with a detector that names `size` as its working
/// short side, or "passes-N" its mirror passes (one of make_test_models.py's "sized" files).
struct SizedModels {
    // The body can already use `dir`, although it is declared below, because members are
    // constructed before the constructor body runs.
    explicit SizedModels(const std::string& size) {
        const std::filesystem::path src = test::build_dir() / "test_models";
        for (const char* file : {"lama.onnx", "ddcolor-artistic.onnx"}) std::filesystem::copy_file(src / file, dir / file);
        // The chosen file is stored under the plain detector name, which is where the engine
        // looks, so the code under test needs no special path.
        std::filesystem::copy_file(src / "sized" / ("scratch-detector-" + size + ".onnx"),
                                   dir / "scratch-detector.onnx");
        // Nothing here sets the folder back. A test that goes on after this object is gone has to
        // call set_models_dir() itself, or the engine would look in the object's own folder.
        models::set_models_dir(dir.path());
    }
    test::TempDir dir;
};

/// The grey the detector is given for a photo whose sides are multiples of 16 (no resample).
Array luma_of(const Array& photo) {
    // The photo is reduced to 8 bits before the grey is computed. Working from the float values
    // directly would give other levels and break the byte comparisons.
    const Array rgb8 = resample::convert(photo, DType::U8);
    Array grey(photo.height(), photo.width(), 1, DType::F32);
    for (std::size_t i = 0; i < grey.pixel_count(); ++i) {
        const std::uint8_t* p = rgb8.data<std::uint8_t>() + 3 * i;
        // The weights add up to 1000, so white gives exactly 255. The integer sum is divided and
        // rounded half to even in double, and the step to float comes last; another order could
        // change the last bit, and the maps are compared byte for byte.
        grey.data<float>()[i] = float(std::nearbyint((299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000.0) / 255.0);
    }
    return grey;
}

TEST_F(Restore, DetectorWorksAtTheSizeItsModelFileNames) {
    // Without a named size the file keeps the short side of 256; with one, a larger photo is
    // shrunk to it and a smaller one is seen pixel for pixel.
    struct Case {
        const char* size;  // "" for the file naming none
        int h, w, sh, sw;
        bool as_is;
    };
    // Covers each side of the rule: 48 × 32 is enlarged to 384 × 256 when no size is named but
    // kept with 64 named, 640 × 960 is shrunk to 64 × 96, and 64 × 400 sits exactly on the named
    // side and is kept.
    const Case cases[] = {{"", 48, 32, 384, 256, false},     {"", 640, 960, 256, 384, false},
                          {"64", 640, 960, 64, 96, false},   {"64", 48, 32, 48, 32, true},
                          {"64", 64, 400, 64, 400, true},    {"2048", 640, 960, 640, 960, true}};
    for (const Case& c : cases) {
        // Filled only when the case names a size. Otherwise the fixture's folder with the plain
        // detector stays in use.
        std::optional<SizedModels> sized;
        if (*c.size) sized.emplace(c.size);
        auto rec = record();
        _Runner runner(session::ENGINE_CPU);
        const Array photo = random_picture(c.h, c.w, 3);
        const Array map = scratch_probability(photo, runner);
        ASSERT_EQ(rec->runs.size(), 1u) << c.size;
        EXPECT_EQ(rec->runs[0].shapes, (std::vector<Shape>{{1, 1, c.sh, c.sw}})) << c.size << " " << c.h;
        ASSERT_EQ(map.height(), c.sh);
        ASSERT_EQ(map.width(), c.sw);
        // The identity detector gives back what it saw: the photo's own grey when nothing was resampled.
        EXPECT_EQ(same_bytes(map, luma_of(photo)), c.as_is) << c.size << " " << c.h;
        session::release_sessions();
        // Set back before `sized` goes out of scope at the end of this round, so a following case
        // without a named size finds the plain detector.
        models::set_models_dir(test::build_dir() / "test_models");
    }
}

// The engine reads the size and the pass count from the model file, so a bad value must end in an
// error that quotes it, before the detector has run.
TEST_F(Restore, DetectorRefusesASizeOrPassCountItCannotUseBeforeAnyRun) {
    const struct {
        const char* file;
        const char* named;
    } cases[] = {{"1000", "1000"}, {"4096", "4096"}, {"x64", "x64"}, {"passes-3", "3"}, {"passes-two", "two"}};
    // 1000 is no multiple of 16 (1000 / 16 = 62.5). 4096 is one and is refused all the same, while
    // 2048 is accepted in other tests. Pass counts of 1, 2 and 4 are accepted elsewhere, but 3 is
    // not.
    for (const auto& c : cases) {
        SizedModels sized(c.file);
        auto rec = record();
        _Runner runner(session::ENGINE_CPU);
        try {
            scratch_probability(random_picture(64, 64), runner);
            // Reached only when nothing was thrown. FAIL() also leaves the test, so the checks
            // after the loop are then not run.
            FAIL() << c.file;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + c.named + "'"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(rec->runs.empty());
        models::set_models_dir(test::build_dir() / "test_models");
    }
    // The loop has put the plain folder back, so this reads the detector that names nothing: 0
    // stands for no named size, and the pass count defaults to 1.
    EXPECT_EQ(_named_short(*models::MODELS.find("scratch-detector")), 0);
    EXPECT_EQ(_named_passes(*models::MODELS.find("scratch-detector")), 1);
}

TEST_F(Restore, DetectorAveragesTheMapsOfTheMirrorImagesItsFileNames) {
    // The detector adds x / w + y / h to what it sees, so it is no mirror image of itself: each
    // pass's map must be mirrored back before the mean, which then keeps the picture's own grey
    // and averages the ramp along each mirrored axis. 37 × 70 is resampled to 32 × 64 and the
    // working size 64 keeps it; the file without a count runs once.
    const struct {
        const char* file;  // "" for the plain detector
        int passes;
    } cases[] = {{"", 1}, {"64x2", 2}, {"2", 2}, {"4", 4}};
    for (const auto& c : cases) {
        std::optional<SizedModels> named;
        if (*c.file) named.emplace(std::string("passes-") + c.file);
        // The model name is ignored, as scratch_probability() runs the detector alone. The ramp is
        // computed in the coordinates of the image the model sees, so in a mirrored pass it lies
        // the other way round on the photo.
        auto rec = record([](const std::string&, const std::vector<NamedTensor>& in) {
            const Tensor& t = in[0].tensor;
            const std::int64_t h = t.shape()[2], w = t.shape()[3];
            Tensor out(t.shape());
            for (std::int64_t y = 0; y < h; ++y)
                for (std::int64_t x = 0; x < w; ++x)
                    out.data()[y * w + x] = t.data()[y * w + x] + float(x) / float(w) + float(y) / float(h);
            return out;
        });
        rec->keep_inputs = true;
        _Runner runner(session::ENGINE_CPU);
        const Array map = scratch_probability(random_picture(37, 70, 4), runner);
        ASSERT_EQ(rec->runs.size(), std::size_t(c.passes)) << c.file;
        const int h = map.height(), w = map.width();
        if (std::string(c.file) == "64x2") {
            EXPECT_EQ(std::make_pair(h, w), std::make_pair(32, 64));
        }
        // The first pass sees the picture unmirrored, so its input serves as the reference for the
        // inputs of the other passes and for the final map.
        const std::vector<float>& grey = rec->runs[0].inputs[0];
        ASSERT_EQ(grey.size(), std::size_t(h) * w);
        for (int k = 0; k < c.passes; ++k) {
            EXPECT_EQ(rec->builds.size(), 1u) << c.file;  // one size, one session for every pass
            // The order of the passes: 0 as it is, 1 mirrored left to right, 2 mirrored top to
            // bottom, 3 both. With two passes only the left-right mirror is used.
            const bool lr = k % 2 == 1, ud = k >= 2;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(rec->runs[std::size_t(k)].inputs[0][std::size_t(y) * w + x],
                              grey[std::size_t(ud ? h - 1 - y : y) * w + (lr ? w - 1 - x : x)])
                        << c.file << " pass " << k << " at " << y << "," << x;
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // After mirroring back, a pixel gets x / w from one pass and (w - 1 - x) / w from
                // the other. Their mean is (w - 1) / (2w) at every x, for example 63 / 128 for w =
                // 64.
                const float ramp_x = c.passes > 1 ? float(w - 1) / float(2 * w) : float(x) / float(w);
                // The vertical ramp is evened out only by passes 2 and 3. With one or two passes
                // it stays y / h.
                const float ramp_y = c.passes > 3 ? float(h - 1) / float(2 * h) : float(y) / float(h);
                // A tolerance is needed because the ramp and the mean are computed in float, so
                // the sums can differ in their last bits.
                ASSERT_NEAR(map.at<float>(y, x), grey[std::size_t(y) * w + x] + ramp_x + ramp_y, 1e-5)
                    << c.file << " at " << y << "," << x;
            }
        session::release_sessions();
        models::set_models_dir(test::build_dir() / "test_models");
    }
}

TEST_F(Restore, OverTheBudgetIsDetectedInStripsEqualToTheWhole) {
    // 2096 × 992 is under 2048 on its short side, so seen as it is, and over the pixel budget.
    // 16 × 1200 at the short side of 256 is 256 × 19200, over it too, and each strip runs on
    // its mirror image as well: the identity detector's mirrored-back maps are the grey exactly.
    const struct {
        const char* file;
        int h, w, passes;
    } cases[] = {{"2048", 2096, 992, 1}, {"passes-2", 16, 1200, 2}};
    for (const auto& c : cases) {
        SizedModels sized(c.file);
        auto rec = record();
        const Array photo = random_picture(c.h, c.w, 9);
        _Runner runner(session::ENGINE_CPU);
        const Array map = scratch_probability(photo, runner);
        // Passing 0 means that no size is named, as for the \"passes-2\" file: 16 × 1200 then
        // gives 256 × 19200. With 2048 named, 2096 × 992 is kept, as both sides are already
        // multiples of 16.
        const auto [sh, sw] = _working_size(c.h, c.w, c.passes == 1 ? 2048 : 0);
        ASSERT_GT(std::int64_t(sh) * sw, DETECT_BUDGET_PIXELS) << c.file;
        const Array grey = luma_of(photo);
        // In the first case the working size is the photo's own, so the map must be the grey
        // itself. In the second the grey has been enlarged, and the strips together must match one
        // bilinear enlargement of the whole.
        EXPECT_TRUE(same_bytes(map, sh == c.h ? grey : resample::bilinear(grey, sh, sw))) << c.file;
        // More runs than passes proves that there was more than one strip, and the remainder check
        // below that each strip had its full number of passes.
        ASSERT_GT(rec->runs.size(), std::size_t(c.passes)) << c.file;
        EXPECT_EQ(rec->runs.size() % std::size_t(c.passes), 0u) << c.file;
        for (const auto& r : rec->runs) {
            EXPECT_EQ(std::min(r.shapes[0][2], r.shapes[0][3]), std::min(sh, sw)) << c.file;  // strips of the long side
            EXPECT_LE(r.shapes[0][2] * r.shapes[0][3], DETECT_BUDGET_PIXELS);
            EXPECT_EQ(r.shapes[0][2] % 16, 0);
            EXPECT_EQ(r.shapes[0][3] % 16, 0);
        }
        session::release_sessions();
        models::set_models_dir(test::build_dir() / "test_models");
    }
}

TEST_F(Restore, MaskOfANamedSizeWidensByItsFootprint) {
    // A 64 × 64 map of a 640 × 640 photo: one map pixel covers 10 photo pixels, radius 6 (not
    // the 2 of a map of 256); the restoration passes the map's short side.
    SizedModels sized("64");
    auto rec = record();
    Array photo = constant_picture(640, 640, 0.0f, 0.0f, 0.0f);
    for (int y = 300; y < 340; ++y)
        for (int x = 300; x < 340; ++x)
            for (int c = 0; c < 3; ++c) photo.at<float>(y, x, c) = 1.0f;
    // The runner exists only inside the lambda, so it is gone before restore() is called further
    // down.
    const Array map = [&] {
        _Runner runner(session::ENGINE_CPU);
        return scratch_probability(photo, runner);
    }();
    const Array mask = scratch_mask(map, 640, 640, SCRATCH_THRESHOLD, 64);
    EXPECT_FALSE(same_bytes(mask, scratch_mask(map, 640, 640)));
    // A huge short side makes the footprint almost zero, so the radius falls back to its minimum
    // of 2. This gives a mask from the same map and threshold to compare the width with.
    const Array undilated = scratch_mask(map, 640, 640, SCRATCH_THRESHOLD, 100000);  // radius 2
    int widest = 0, wide = 0;
    for (int x = 0; x < 640; ++x) {
        // Mask values are 0 or 1, so the sum along row 320, which crosses the white square, counts
        // the marked pixels.
        widest += mask.at<std::uint8_t>(320, x);
        wide += undilated.at<std::uint8_t>(320, x);
    }
    // The radius is added at both ends of the marked stretch, so going from 2 to 6 makes the row 8
    // pixels wider.
    EXPECT_EQ(widest, wide + 2 * (6 - 2));
    pipeline::EnhanceSettings settings;
    settings.scratches = true;
    const Array restored = restore(photo, settings, session::ENGINE_CPU).first;
    // The photo holds only 0 and 1, so a value of 0.5 can come only from the fill. Filled pixels
    // and mask must agree exactly, which fails if restore() widens with another radius.
    for (int y = 0; y < 640; ++y)
        for (int x = 0; x < 640; ++x)
            ASSERT_EQ(restored.at<float>(y, x, 0) == 0.5f, mask.at<std::uint8_t>(y, x) != 0) << y << "," << x;
}

TEST_F(Restore, DetectorGreyIsIntegerLumaRoundedHalfToEven) {
    // 299·6 + 587·238 = 141500 → 141.5 → 142; 299·17 + 587·91 = 58500 → 58.5 → 58.
    const struct {
        // The last row is blue alone: 114 × 255 = 29070, so 29.07, which rounds to 29.
        int r, g, b, level;
    } cases[] = {{6, 238, 0, 142}, {17, 91, 0, 58}, {255, 255, 255, 255}, {0, 0, 0, 0}, {0, 0, 255, 29}};
    for (const auto& c : cases) {
        record();
        _Runner runner(session::ENGINE_CPU);
        // 24 × 40 goes through the bicubic resample to 32 × 32; a flat picture stays flat.
        const Array map = scratch_probability(constant_picture(24, 40, c.r / 255.0f, c.g / 255.0f, c.b / 255.0f), runner);
        const float want = float(c.level / 255.0);
        for (std::size_t i = 0; i < map.value_count(); ++i) ASSERT_EQ(map.data<float>()[i], want) << c.r;
        session::release_sessions();
    }
}

TEST_F(Restore, LongPanoramaIsDetectedInStripsEqualToTheWholeRun) {
    // Both orientations, over the pixel budget: the strips' map equals one bilinear of the grey
    // (the detector here is the identity, so the map is its input).
    for (bool landscape : {true, false}) {
        record();
        // 16 × 400 becomes 256 × 6400 at the working size, and the upright photo 6400 × 256.
        const int h = landscape ? 16 : 400, w = landscape ? 400 : 16;
        const Array photo = random_picture(h, w, 5);
        _Runner runner(session::ENGINE_CPU);
        const Array map = scratch_probability(photo, runner);
        const Array rgb8 = resample::convert(photo, DType::U8);
        Array grey(h, w, 1, DType::F32);
        for (std::size_t i = 0; i < grey.pixel_count(); ++i) {
            const std::uint8_t* p = rgb8.data<std::uint8_t>() + 3 * i;
            grey.data<float>()[i] = float(std::nearbyint((299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000.0) / 255.0);
        }
        const auto [sh, sw] = _working_size(h, w);
        ASSERT_GT(std::int64_t(sh) * sw, DETECT_BUDGET_PIXELS);
        // Equality of bytes leaves no room for a seam or a shift where two strips meet.
        EXPECT_TRUE(same_bytes(map, resample::bilinear(grey, sh, sw))) << landscape;
        session::release_sessions();
    }
}

TEST_F(Restore, PanoramaNeverAsksForMoreThanTheBudget) {
    // The values do not matter here, only the shapes, so the tensor is returned without being
    // filled.
    auto rec = record([](const std::string&, const std::vector<NamedTensor>& in) { return Tensor(in[0].tensor.shape()); });
    _Runner runner(session::ENGINE_CPU);
    const Array map = scratch_probability(constant_picture(16, 20000, 0.5f, 0.5f, 0.5f), runner);
    EXPECT_EQ(map.height(), 256);
    EXPECT_EQ(map.width(), 320000);
    ASSERT_EQ(rec->builds.size(), 1u);  // one strip size, one session
    // The strip uses the budget in full: 256 rows times DETECT_STRIP columns. 20000 / 16 × 256 =
    // 320000 columns therefore need many runs of one shape, the last strip included, and a single
    // session serves them.
    EXPECT_EQ(rec->builds[0].height * rec->builds[0].width, DETECT_BUDGET_PIXELS);
    EXPECT_GT(rec->runs.size(), 80u);
    for (const auto& r : rec->runs) EXPECT_EQ(r.shapes[0], (Shape{1, 1, 256, DETECT_STRIP}));
}

// 0.7f is slightly less than the double 0.7, so comparing the map with the double threshold would
// lose the pixel at (10, 10). The threshold has to be narrowed to float first, and equality counts
// as a mark.
TEST_F(Restore, MaskThresholdIsInclusiveInFloat) {
    Array p(40, 50, 1, DType::F32);
    p.at<float>(10, 10) = 0.7f;   // equal to "gentle" as the map holds it
    p.at<float>(30, 40) = 0.69f;  // below
    const Array m = scratch_mask(p, 40, 50, threshold_for("gentle"));
    EXPECT_EQ(m.at<std::uint8_t>(10, 10), 1);
    EXPECT_EQ(m.at<std::uint8_t>(30, 40), 0);
    // The mark grows into a square, corners included: (12, 12) is two steps away on both axes and
    // set, while (13, 10) is three rows away and clear.
    EXPECT_EQ(m.at<std::uint8_t>(12, 12), 1);  // radius 2
    EXPECT_EQ(m.at<std::uint8_t>(13, 10), 0);
    const Array none = scratch_mask(p, 40, 50, 0.8);
    for (std::size_t i = 0; i < none.value_count(); ++i) ASSERT_EQ(none.data<std::uint8_t>()[i], 0);
}

TEST_F(Restore, MaskWidensByTheRadiusOfTheShortSide) {
    // 1080 × 1920: radius 3, so one pixel becomes a 7 × 7 square.
    Array p(1080, 1920, 1, DType::F32);
    // 0.6 × 1080 / 256 = 2.53, which rounds to 3. The map already has the photo's size, so the
    // pixel is not spread by any resampling.
    p.at<float>(500, 900) = 1.0f;
    const Array m = scratch_mask(p, 1080, 1920);
    int set = 0;
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x)
            if (m.at<std::uint8_t>(y, x)) {
                ++set;
                EXPECT_LE(std::abs(y - 500), 3);
                EXPECT_LE(std::abs(x - 900), 3);
            }
    // No marked pixel is more than 3 away on either axis, so 49 of them can only be the complete 7
    // × 7 square.
    EXPECT_EQ(set, 49);
}

// ---- filling -------------------------------------------------------------------------------

/// Red holds the column / 1000, green the row / 1000: a window tells where each sample came from.
Array coordinate_picture(int h, int w) {
    Array a(h, w, 3, DType::F32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Steps of 1/1000 keep the values within 0 to 1 for pictures up to 1000 pixels a side,
            // and multiplying by 1000 and rounding gives the exact position back.
            a.at<float>(y, x, 0) = float(x) / 1000.0f;
            a.at<float>(y, x, 1) = float(y) / 1000.0f;
            a.at<float>(y, x, 2) = 0.25f;
        }
    return a;
}

TEST_F(Restore, FillWindowHoldsTheMirroredPhoto) {
    auto rec = record(simple_models(2.0f));  // above 1: written back clipped
    rec->keep_inputs = true;
    const int h = 300, w = 200;
    const Array photo = coordinate_picture(h, w);
    Array mask = empty_mask(h, w);
    // Marks at a corner and in the last column, where a mirrored copy would fall into the context
    // right beside them. At 300 × 200 the whole photo fits into one window.
    mask.at<std::uint8_t>(0, 0) = 1;
    mask.at<std::uint8_t>(150, 199) = 1;
    _Runner runner(session::ENGINE_CPU);
    const Array out = fill(photo, mask, runner);
    ASSERT_EQ(rec->runs.size(), 1u);
    EXPECT_EQ(rec->runs[0].shapes, (std::vector<Shape>{{1, 3, 512, 512}, {1, 1, 512, 512}}));
    const std::vector<float>& in = rec->runs[0].inputs[0];
    const std::vector<float>& holes = rec->runs[0].inputs[1];
    // Reads row 100 of the red plane for the column and, in the next helper, column 100 of the
    // green plane, which starts 512 × 512 values later, for the row.
    auto photo_col = [&](int c) { return std::lround(in[std::size_t(100) * 512 + std::size_t(c)] * 1000.0f); };
    auto photo_row = [&](int r) { return std::lround(in[512 * 512 + std::size_t(r) * 512 + 100] * 1000.0f); };
    for (int c = 0; c < 512; ++c) {
        const int x = c - LAMA_PAD;  // photo column of window column c
        // The mirror repeats the edge pixel: column -1 shows column 0, and column 200 shows column
        // 199. The photo is narrower than the window needs, so the mirroring turns once more at
        // 400, which shows column 0 again.
        long want = x < 0 ? -1 - x : x < 200 ? x : x < 400 ? 399 - x : x - 400;
        ASSERT_EQ(photo_col(c), want) << "photo column " << x;
    }
    for (int r = 0; r < 512; ++r) {
        const int y = r - LAMA_PAD;
        long want = y < 0 ? -1 - y : y < 300 ? y : y < 600 ? 599 - y : y - 600;
        ASSERT_EQ(photo_row(r), want) << "photo row " << y;
    }
    // Holes only at the two marks, never in the mirrored context.
    float hole_sum = 0;
    // The mirrored photo around the marks would hold copies of them if the mask were mirrored as
    // well, and the sum would exceed 2.
    for (float v : holes) hole_sum += v;
    EXPECT_EQ(hole_sum, 2.0f);
    EXPECT_EQ(holes[std::size_t(LAMA_PAD) * 512 + LAMA_PAD], 1.0f);
    EXPECT_EQ(holes[std::size_t(LAMA_PAD + 150) * 512 + LAMA_PAD + 199], 1.0f);
    // Marked pixels clipped to 1, every other pixel bit-identical.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const bool marked = mask.at<std::uint8_t>(y, x) != 0;
                const float want = marked ? 1.0f : photo.at<float>(y, x, c);
                // Compares bits, so an unmarked pixel must be carried over untouched, not blended
                // or converted there and back.
                ASSERT_EQ(std::memcmp(&out.at<float>(y, x, c), &want, sizeof(float)), 0) << y << "," << x;
            }
}

// The photo is divided into cells of 384 × 384, each filled from a window of 512 with context
// around it. Rows 383 and 384 are neighbours but belong to different cells, so marking both takes
// two runs, while three marks inside the first cell take one.
TEST_F(Restore, FillRunsOnlyCellsWhoseCoreHoldsAMark) {
    const struct {
        std::vector<std::pair<int, int>> marks;
        std::size_t runs;
    } cases[] = {
        {{{383, 10}}, 1}, {{{384, 10}}, 1}, {{{383, 10}, {384, 10}}, 2}, {{{0, 0}, {5, 383}, {383, 0}}, 1},
        {{{0, 0}, {0, 384}, {400, 400}}, 3},
    };
    for (const auto& c : cases) {
        auto rec = record();
        const Array photo = random_picture(800, 700, 3);
        Array mask = empty_mask(800, 700);
        for (auto [y, x] : c.marks) mask.at<std::uint8_t>(y, x) = 1;
        std::vector<double> reports;
        _Runner runner(session::ENGINE_CPU);
        const Array out = fill(photo, mask, runner, [&](double f) { reports.push_back(f); });
        EXPECT_EQ(rec->runs_of("lama"), c.runs);
        ASSERT_EQ(reports.size(), c.runs);
        // Progress counts the windows that are run, not the cells of the photo: with three windows
        // the reports are 1/3, 2/3 and 1.
        for (std::size_t i = 0; i < c.runs; ++i) EXPECT_DOUBLE_EQ(reports[i], double(i + 1) / double(c.runs));
        for (auto [y, x] : c.marks) EXPECT_EQ(out.at<float>(y, x, 1), 0.5f);
        session::release_sessions();
    }
}

// Without a mark there is nothing to fill, so the photo comes back without a copy, a run or a
// progress report.
TEST_F(Restore, FillWithAnEmptyMaskReturnsTheSameBuffer) {
    auto rec = record();
    const Array photo = random_picture(50, 60);
    bool called = false;
    _Runner runner(session::ENGINE_CPU);
    const Array out = fill(photo, empty_mask(50, 60), runner, [&](double) { called = true; });
    EXPECT_TRUE(out.same_buffer(photo));
    EXPECT_TRUE(rec->runs.empty());
    EXPECT_FALSE(called);
}

TEST_F(Restore, FillRefusesAMissingModelAMismatchedMaskAndStopsWhenCancelled) {
    auto rec = record();
    const Array photo = random_picture(50, 60);
    _Runner runner(session::ENGINE_CPU);
    // The mask must have the photo's size; one extra column is refused, even though the mask is
    // empty.
    EXPECT_THROW(fill(photo, empty_mask(50, 61), runner), ValueError);
    Array mask = empty_mask(50, 60);
    // With an empty mask there would be no window to stop before, so one pixel is marked.
    mask.at<std::uint8_t>(3, 3) = 1;
    CancelFlag cancel{true};
    EXPECT_THROW(fill(photo, mask, runner, {}, &cancel), Cancelled);
    // Neither the wrong mask nor the cancelled job got as far as building a session.
    EXPECT_TRUE(rec->builds.empty());

    test::TempDir empty;
    models::set_models_dir(empty.path());
    try {
        // The model file is looked for before the shortcut for an empty mask: the same call that
        // otherwise returns the photo now fails. A missing model is thus reported even on a photo
        // without scratches.
        fill(photo, empty_mask(50, 60), runner);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "engine.problem.no_restore_model");
    }
}

// ---- colouring --------------------------------------------------------------------------------

TEST_F(Restore, ColourKeepsTheLightnessOfAGreyPhoto) {
    auto rec = record(simple_models(0.5f, 6.0f, 12.0f));
    Array grey(300, 200, 3, DType::F32);
    // The ramp runs from 0.15 to about 0.85 and stays clear of black and white. There the added
    // colour could leave the range and be clipped, which would change the lightness.
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 200; ++x)
            for (int c = 0; c < 3; ++c) grey.at<float>(y, x, c) = 0.15f + 0.7f * float(x + y) / 500.0f;
    _Runner runner(session::ENGINE_CPU);
    const Array out = colorize(grey, runner);
    ASSERT_EQ(rec->runs.size(), 1u);
    // The colour model sees one lightness channel at 512 × 512, whatever the size of the photo.
    // The result still has the photo's own size and lightness.
    EXPECT_EQ(rec->runs[0].shapes[0], (Shape{1, 1, 512, 512}));
    ASSERT_TRUE(out.same_shape(grey));
    const Array L0 = colour::lightness(grey), L1 = colour::lightness(out);
    for (std::size_t i = 0; i < L0.value_count(); ++i)
        ASSERT_NEAR(L1.data<float>()[i], L0.data<float>()[i], 0.05f) << i;
    // And it is coloured: red below blue nowhere with a warm a*, b*.
    EXPECT_GT(out.at<float>(150, 100, 0), out.at<float>(150, 100, 2));
}

TEST_F(Restore, ColourOutsideTheGamutIsClipped) {
    const Array photo = random_picture(37, 53, 9);
    // Extreme values of both signs push the colour out of the range in four directions.
    for (float a : {-150.0f, 150.0f})
        for (float b : {-150.0f, 150.0f}) {
            record(simple_models(0.5f, a, b));
            _Runner runner(session::ENGINE_CPU);
            const Array out = colorize(photo, runner);
            for (std::size_t i = 0; i < out.value_count(); ++i) {
                const float v = out.data<float>()[i];
                // A NaN fails both comparisons, so this catches it as well as values out of range.
                ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << a << "," << b << ": " << v;
            }
            session::release_sessions();
        }
}

// ---- runner and restoration --------------------------------------------------------------------

/// A photo with white lines and a spot on a mid-grey field (the test detector marks white).
Array scratched_photo() {
    // The field stays below the \"normal\" threshold of 0.4, so only the white marks count there.
    // The \"strong\" threshold of 0.25 lies inside the field's range of 0.2 to 0.35.
    Array a = random_picture(300, 420, 11, 0.2f, 0.35f);
    for (int x = 0; x < 420; ++x)
        for (int c = 0; c < 3; ++c) a.at<float>(120, x, c) = 1.0f;
    for (int y = 0; y < 300; ++y)
        for (int c = 0; c < 3; ++c) a.at<float>(y, 333, c) = 1.0f;
    for (int y = 40; y < 46; ++y)
        for (int x = 60; x < 66; ++x)
            for (int c = 0; c < 3; ++c) a.at<float>(y, x, c) = 1.0f;
    return a;
}

pipeline::EnhanceSettings asking(bool scratches, bool colour, const std::string& strength = "normal") {
    pipeline::EnhanceSettings s;
    s.scratches = scratches;
    s.colorize = colour;
    s.scratch_strength = strength;
    return s;
}

TEST_F(Restore, NothingAskedGivesThePictureBack) {
    auto rec = record();
    const Array photo = random_picture(20, 30);
    std::vector<double> reports;
    int stages = 0;
    auto [out, engine] = restore(
        photo, asking(false, false), session::ENGINE_GPU, [&](double f) { reports.push_back(f); }, nullptr,
        [&](const std::string&) { ++stages; });
    EXPECT_TRUE(out.same_buffer(photo));
    // The engine is returned as it was asked for, although no card backend is installed here: with
    // nothing to do, none is needed.
    EXPECT_EQ(engine, session::ENGINE_GPU);
    EXPECT_EQ(reports, std::vector<double>{1.0});
    EXPECT_EQ(stages, 0);
    EXPECT_TRUE(rec->builds.empty());
    EXPECT_FALSE(needed(asking(false, false)));
    EXPECT_TRUE(needed(asking(true, false)));
    EXPECT_TRUE(needed(asking(false, true)));
}

TEST_F(Restore, CleanPhotoRunsTheDetectorButNoWindow) {
    auto rec = record();
    // Values up to 0.3 stay below the \"normal\" threshold of 0.4, so the mask is empty and LaMa
    // has no window to run.
    const Array photo = random_picture(200, 300, 2, 0.1f, 0.3f);
    std::vector<double> reports;
    auto [out, engine] = restore(photo, asking(true, false), session::ENGINE_CPU, [&](double f) { reports.push_back(f); });
    EXPECT_TRUE(same_bytes(out, photo));
    EXPECT_EQ(rec->runs_of("scratch-detector"), 1u);
    EXPECT_EQ(rec->runs_of("lama"), 0u);
    // One report after the detector and one at the end, with none for windows, as there were none.
    EXPECT_EQ(reports, (std::vector<double>{_DETECT, 1.0}));
    EXPECT_EQ(engine, session::ENGINE_CPU);
}

TEST_F(Restore, BothStepsReportInOrder) {
    auto rec = record();
    std::vector<std::string> events;
    std::vector<double> reports;
    auto [out, engine] = restore(
        scratched_photo(), asking(true, true), session::ENGINE_CPU,
        [&](double f) { reports.push_back(f); }, nullptr,
        [&](const std::string& step) { events.push_back(step + "@" + std::to_string(rec->runs.size())); });
    // "scratches" before the detector's run; "colour" after every window, before the colour run.
    const std::size_t windows = rec->runs_of("lama");
    ASSERT_GE(windows, 1u);
    // The number after the @ is the count of finished runs when the step was announced: 0 for the
    // first step, then one detector run plus the windows.
    EXPECT_EQ(events, (std::vector<std::string>{"scratches@0", "colour@" + std::to_string(1 + windows)}));
    ASSERT_EQ(reports.size(), windows + 2);
    EXPECT_DOUBLE_EQ(reports.front(), 0.05);
    // The windows share the range from 0.05 to 0.8, so the last of them reports 0.8, and colouring
    // takes the rest up to 1.
    EXPECT_DOUBLE_EQ(reports[windows], 0.8);
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
    EXPECT_EQ(rec->runs.back().model, "ddcolor-artistic");
}

TEST_F(Restore, RestorationIsDeterministicAndTouchesOnlyTheScratches) {
    // The real test models through ONNX Runtime: detector identity on grey, LaMa grey 0.5.
    const Array photo = scratched_photo();
    // No Recorder is installed in this test, so the sessions are built from the model files in the
    // test folder.
    auto [a, ea] = restore(photo, asking(true, false), session::ENGINE_CPU);
    auto [b, eb] = restore(photo, asking(true, false), session::ENGINE_CPU);
    EXPECT_TRUE(same_bytes(a, b));
    // One sample each on the white row, the white column and the spot.
    EXPECT_EQ(a.at<float>(120, 10, 0), 0.5f);
    EXPECT_EQ(a.at<float>(200, 333, 2), 0.5f);
    EXPECT_EQ(a.at<float>(42, 62, 1), 0.5f);
    // Far from every scratch (beyond the detector's blur and the radius) nothing changed.
    EXPECT_EQ(a.at<float>(250, 100, 0), photo.at<float>(250, 100, 0));
    EXPECT_EQ(a.at<float>(10, 200, 2), photo.at<float>(10, 200, 2));
    // The strength changes the mask: "strong" fills at least what "gentle" fills.
    auto [g, eg] = restore(photo, asking(true, false, "gentle"), session::ENGINE_CPU);
    auto [s, es] = restore(photo, asking(true, false, "strong"), session::ENGINE_CPU);
    std::size_t filled_g = 0, filled_s = 0;
    for (std::size_t i = 0; i < photo.value_count(); ++i) {
        filled_g += g.data<float>()[i] != photo.data<float>()[i];
        filled_s += s.data<float>()[i] != photo.data<float>()[i];
    }
    // The \"strong\" threshold of 0.25 is below much of the noise in the field, so it also fills
    // pixels outside the white marks, while \"gentle\" at 0.7 does not reach the field.
    EXPECT_GT(filled_s, filled_g);
}

TEST_F(Restore, CardNonFiniteInTheDetectorMovesTheJobToTheProcessor) {
    session::FakeCardBackend::Faults faults;
    // The card's output is bad from its first run on, so no good result from the card can enter
    // the picture.
    faults.nonfinite_from_run = 1;
    auto card = std::make_shared<session::FakeCardBackend>(faults);
    session::set_backend(session::ENGINE_GPU, card);
    const Array photo = scratched_photo();
    ::testing::internal::CaptureStderr();
    auto [on_card, engine] = restore(photo, asking(true, true), session::ENGINE_GPU);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine, session::ENGINE_CPU);
    EXPECT_EQ(card->runs(), 1);  // only the detector's first try; the rest went straight to the processor
    // The flag is process-wide and outlives the job, which is why the fixture clears it before and
    // after each test.
    EXPECT_TRUE(session::gpu_broken());
    const std::string warning = "GPU returned non-finite values on scratch-detector";
    std::size_t count = 0;
    // Searches on from one character after each hit, so repeated warnings would be counted. The
    // message must appear once for the job, not once per run.
    for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << log;
    auto [on_cpu, cpu_engine] = restore(photo, asking(true, true), session::ENGINE_CPU);
    // The detector's step is repeated on the processor, so the outcome equals a job that never
    // used the card, byte for byte.
    EXPECT_TRUE(same_bytes(on_card, on_cpu));
}

TEST_F(Restore, CardThatDoesNotStartFallsBackWithTheErrorLogged) {
    session::FakeCardBackend::Faults faults;
    faults.fail_build = true;
    session::set_backend(session::ENGINE_GPU, std::make_shared<session::FakeCardBackend>(faults));
    _Runner runner(session::ENGINE_GPU);
    ::testing::internal::CaptureStderr();
    const Array out = colorize(random_picture(40, 40), runner);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The runner itself changes engine, so later runs with it go to the processor without trying
    // the card again.
    EXPECT_EQ(runner.engine, session::ENGINE_CPU);
    EXPECT_NE(log.find("GPU run failed on ddcolor-artistic; continuing on the processor"), std::string::npos) << log;
    EXPECT_EQ(out.height(), 40);
}

// A bad value on the card makes the runner try the processor, but on the processor there is
// nothing left to fall back to. The value is passed on and the card is not marked as broken.
TEST_F(Restore, RunnerOnTheProcessorReturnsNonFiniteAsItIs) {
    record([](const std::string&, const std::vector<NamedTensor>& in) {
        Tensor out(in[0].tensor.shape());
        out.data()[0] = NAN;
        return out;
    });
    _Runner runner(session::ENGINE_CPU);
    // The tensor below is a view of this buffer, so the vector has to live until the run is over.
    std::vector<float> values(16 * 16, 0.5f);
    const Tensor out = runner.run(_spec(models::SCRATCHES), {{"input", Tensor::view(values.data(), {1, 1, 16, 16})}},
                                  session::Tile(16, 16));
    EXPECT_TRUE(std::isnan(out.data()[0]));
    EXPECT_EQ(runner.engine, session::ENGINE_CPU);
    EXPECT_FALSE(session::gpu_broken());
}

TEST_F(Restore, CancelledBeforeARunBuildsNoSession) {
    auto rec = record();
    // The flag is set from the start, so detection, colouring and the whole restoration each have
    // to look at it before they build a session.
    CancelFlag cancel{true};
    _Runner runner(session::ENGINE_CPU);
    EXPECT_THROW(scratch_probability(random_picture(30, 30), runner, &cancel), Cancelled);
    EXPECT_THROW(colorize(random_picture(30, 30), runner, &cancel), Cancelled);
    EXPECT_THROW(restore(scratched_photo(), asking(true, true), session::ENGINE_CPU, {}, &cancel), Cancelled);
    EXPECT_TRUE(rec->builds.empty());
}

TEST_F(Restore, RunWaitsForTheLockAndLooksAtCancelOnceItHasIt) {
    auto rec = record();
    const Array photo = random_picture(40, 40);
    CancelFlag cancel{false};
    std::atomic<bool> cancelled{false};
    // The test holds the lock that a run needs, so the job below has to stop in front of it.
    std::unique_lock<std::mutex> held(session::run_lock);
    std::thread job([&] {
        _Runner runner(session::ENGINE_CPU);
        try {
            colorize(photo, runner, &cancel);
        } catch (const Cancelled&) {
            cancelled = true;
        }
    });
    // Gives the job time to reach the lock. If the thread starts late, the next check holds too,
    // since nothing has been built by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(rec->builds.empty());  // still waiting for the lock
    cancel = true;                      // the user stops the job while it waits
    // Released only after the flag is set, so the job finds the cancel as soon as it owns the
    // lock. In the other order it could start its run first.
    held.unlock();
    // Joined before the results are read, and because the thread uses local variables of this test
    // by reference.
    job.join();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(rec->builds.empty());
}

TEST_F(Restore, MissingColourModelFailsBeforeAnyRun) {
    test::TempDir dir;
    // The folder has the two scratch models but not the colour model, so asking for colour alone
    // must fail.
    for (const char* file : {"scratch-detector.onnx", "lama.onnx"})
        std::filesystem::copy_file(test::build_dir() / "test_models" / file, dir / file);
    models::set_models_dir(dir.path());
    auto rec = record();
    try {
        restore(random_picture(20, 20), asking(false, true), session::ENGINE_CPU);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), NO_RESTORE_MODEL);
    }
    EXPECT_TRUE(rec->runs.empty());
}

// ---- the real models on a real photo ------------------------------------------------------------

/// The number after "\"name\":" in a line of JSON.
double json_number(const std::string& json, const std::string& name) {
    // Looks for the name with its quotes and colon, so a longer name that merely ends the same way
    // does not match.
    const auto at = json.find("\"" + name + "\":");
    // Any comparison with NaN is false, so a missing number makes the check that uses it fail.
    if (at == std::string::npos) return NAN;
    // The 3 covers the two quotes and the colon: for \"far_changed\", 11 characters long, the
    // number is read from 14 characters after the match.
    return std::strtod(json.c_str() + at + name.size() + 3, nullptr);
}

// Uses no fixture, because the restoration runs in a separate program and leaves the state of this
// process alone.
TEST(RestoreRealPhoto, MostDrawnScratchesGoAndTheRestStays) {
    const std::filesystem::path models = test::build_dir() / "models";
    // The real models are not always present, so the test is skipped, not failed, when either of
    // the two it needs is absent.
    if (!std::filesystem::exists(models / "scratch-detector.onnx") || !std::filesystem::exists(models / "lama.onnx"))
        GTEST_SKIP() << "no model files: run tools/setup.sh";
    test::TempDir dir;
    const std::string tool = (test::source_dir().parent_path() / "tools" / "make_scratched_photo.py").string();
    // Writes the scratched photo, the clean one and the map of the drawn marks into the temporary
    // folder. The tool's output is dropped, and only its exit status counts.
    ASSERT_EQ(test::run("/usr/bin/python3 " + test::shell_quote(tool) + " " + test::shell_quote(dir.path().string()) +
                        " >/dev/null"),
              0);
    std::string out;
    const auto file = [&](const char* name) { return test::shell_quote((dir / name).string()); };
    // The program's standard output is captured for the checks below, while its log on standard
    // error is thrown away so that it cannot mix with the numbers.
    ASSERT_EQ(test::run(test::shell_quote((test::build_dir() / "brisora_bench").string()) + " restore " +
                            file("scratched.png") + " " + test::shell_quote(dir.path().string()) +
                            " --scratches --clean " + file("clean.png") + " --marks " + file("marks.png") +
                            " 2>/dev/null",
                        &out),
              0)
        << out;
    EXPECT_NE(out.find("\"deterministic\":true"), std::string::npos) << out;
    // The share of drawn scratch pixels within 0.1 of the clean photo, and of the pixels more
    // than 4 away from any scratch that changed at all (the detector's false finds).
    EXPECT_GT(json_number(out, "scratch_fixed"), 0.6) << out;
    EXPECT_LT(json_number(out, "far_changed"), 0.08) << out;
}

}  // namespace
}  // namespace brisora::restore
