// Video frame work: settings and sizes, five-frame noise removal, steadied brightness, carried
// colour, smoother motion, windows of frames, and a window made into one output frame.
#include <gtest/gtest.h>

// standard library
#include <cmath>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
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
#include "engine/video.h"
#include "support/test_util.h"
#include "video/video_io.h"

// system
#include <unistd.h>

namespace brisora::video {
namespace {

using Shape = std::vector<std::int64_t>;

// ---- a processor backend that counts builds and records what each run was given -----------

struct Spy : session::Backend {
    // Guards builds and runs, which build() and the sessions' run() change and which may be
    // reached from several threads at once.
    std::mutex mutex;
    session::BackendPtr real = session::cpu_backend();
    int builds = 0;
    std::vector<std::vector<Shape>> runs;

    std::string wanted_provider() const override { return session::CPU_PROVIDER; }
    session::SessionPtr build(const session::BuildRequest& request) override;
};

// Notes the shape of each input, then hands the call to the real session. The owner is a plain
// pointer, so the Spy has to outlive its sessions; the fixture's reset() releases sessions before
// it replaces the backend.
struct SpySession : session::Session {
    Spy* owner;
    session::SessionPtr real;
    std::vector<session::Tensor> run(const std::vector<session::NamedTensor>& inputs,
                                     const std::vector<std::string>& names) override {
        {
            // The inner block ends before the real run, so the lock covers the note alone and
            // model runs are not queued behind each other.
            std::lock_guard<std::mutex> guard(owner->mutex);
            std::vector<Shape> shapes;
            for (const auto& t : inputs) shapes.push_back(t.tensor.shape());
            // Noted before the real run, so a run that then throws still counts as one that was
            // started.
            owner->runs.push_back(shapes);
        }
        return real->run(inputs, names);
    }
    std::vector<std::string> providers() const override { return real->providers(); }
};

// Defined out of the class because it needs SpySession to be complete. The real build happens
// before the lock and before the count, so a build that throws is not counted.
session::SessionPtr Spy::build(const session::BuildRequest& request) {
    auto s = std::make_shared<SpySession>();
    s->owner = this;
    s->real = real->build(request);
    std::lock_guard<std::mutex> guard(mutex);
    ++builds;
    return s;
}

// ---- frames ------------------------------------------------------------------------------------

Frame random_frame(int h, int w, unsigned seed) {
    // The pixels start out unset, so the loop below has to write each one. The generator's
    // sequence is fixed by the C++ standard: equal seeds give equal frames.
    Frame f = Array::uninit(h, w, 3, DType::U8);
    std::mt19937 gen(seed);
    for (std::size_t i = 0; i < f.value_count(); ++i) f.data<std::uint8_t>()[i] = std::uint8_t(gen() & 0xff);
    return f;
}

// Sets all three channels to the same byte. memset keeps just the low byte of level, so it has to
// lie in 0 to 255.
Frame grey_frame(int h, int w, int level) {
    Frame f(h, w, 3, DType::U8);
    std::memset(f.bytes(), level, f.byte_size());
    return f;
}

// Frame k uses seed + k, so neighbours differ strongly and a result taken from the wrong frame
// shows as a large difference.
Window random_window(int h, int w, int count, unsigned seed = 7) {
    Window window;
    for (int k = 0; k < count; ++k) window.push_back(random_frame(h, w, seed + unsigned(k)));
    return window;
}

/// A source handing out the frames in order, counting how many it gave.
FrameSource source_of(std::vector<Frame> frames, int* taken = nullptr) {
    // The list and the position sit behind shared pointers, so copies of the returned function go
    // on from one common place instead of each starting over.
    auto all = std::make_shared<std::vector<Frame>>(std::move(frames));
    auto at = std::make_shared<std::size_t>(0);
    return [all, at, taken]() -> std::optional<Frame> {
        if (*at >= all->size()) return std::nullopt;
        // Counts frames handed out, not the empty answers at the end: a source of 60 frames that
        // is fully drained leaves 60 here, however often it is asked again.
        if (taken) ++*taken;
        return (*all)[(*at)++];
    };
}

// Drains the source until its first empty answer, so it would not return for a source without an
// end.
std::vector<Frame> pull_all(FrameSource source) {
    std::vector<Frame> out;
    while (auto f = source()) out.push_back(*f);
    return out;
}

/// Frames whose first byte tells them apart (their index).
std::vector<Frame> numbered(int count) {
    std::vector<Frame> frames;
    // The index is stored in a byte, so frames can be told apart up to a count of 256.
    for (int i = 0; i < count; ++i) frames.push_back(grey_frame(2, 2, i));
    return frames;
}

// Reads the first byte of each frame as its grey level or number, which describes the whole frame
// as long as it is uniform.
std::vector<int> levels(const std::vector<Frame>& frames) {
    std::vector<int> out;
    for (const Frame& f : frames) out.push_back(f.data<std::uint8_t>()[0]);
    return out;
}

// Largest difference on the 0 to 1 scale. One byte step is 1/255, about 0.0039, so the limits of
// 1e-6 used below leave room for float rounding and nothing else. Both pictures are walked by one
// flat index and must have the same layout.
float max_diff_to_unit(const Array& result, const Frame& middle) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < middle.value_count(); ++i)
        worst = std::max(worst, std::fabs(result.data<float>()[i] - float(middle.data<std::uint8_t>()[i]) / 255.0f));
    return worst;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search goes on one character after the last hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Gives each test the test models and a fresh session state. Backends, kept sessions and the
// broken-card mark are shared by the whole process, so they are reset both before and after, and a
// test that fails halfway does not disturb the next.
class Video : public ::testing::Test {
protected:
    void SetUp() override {
        models::set_models_dir(test::build_dir() / "test_models");
        reset();
    }
    void TearDown() override {
        reset();
        models::set_models_dir({});
    }
    // Sessions go first, while the backends that built them are still in place. A null backend
    // takes away whatever a test had installed.
    static void reset() {
        session::release_sessions();
        session::set_backend(session::ENGINE_CPU, nullptr);
        session::set_backend(session::ENGINE_GPU, nullptr);
        // The mark is changed with the table lock held, which the _locked call expects of its
        // caller. Without this step a card that failed in one test would stay marked in the next.
        std::lock_guard<std::mutex> guard(session::_table_lock());
        session::_set_gpu_broken_locked(false);
    }
    // Installs the spy for the processor engine and gives it to the test as well. It has to be
    // called before the first session is built, or that build goes uncounted.
    std::shared_ptr<Spy> spy() {
        auto s = std::make_shared<Spy>();
        session::set_backend(session::ENGINE_CPU, s);
        return s;
    }
    // settings_for() runs on the noise strength and scale alone. Tests that switch on colour,
    // steadying or smooth motion do so afterwards, on the finished settings.
    static EnhanceSettings video_job(double denoise, int scale = 1) {
        EnhanceSettings s;
        s.denoise = denoise;
        s.scale = scale;
        return settings_for(s);
    }
};

// ---- settings and sizes ------------------------------------------------------------------

TEST(VideoSizes, OutputSizeFollowsTheTable) {
    struct Case {
        int w, h, scale, ow, oh;
    };
    // The result is fitted into 3840 × 2160, or 2160 × 3840 for an upright picture, keeping its
    // shape. 720 × 576 at 4 is 2880 × 2304; times 2160/2304 it is 2700 × 2160. Sides come out
    // even: 4096 × 2160 shrinks to 3840 × 2025, which becomes 2024, and 1 × 1 grows to 2 × 2.
    const Case cases[] = {{1920, 1080, 2, 3840, 2160}, {1440, 1080, 4, 2880, 2160}, {1080, 1920, 4, 2160, 3840},
                          {1000, 1000, 4, 2160, 2160}, {720, 576, 4, 2700, 2160},   {4096, 2160, 1, 3840, 2024},
                          {1921, 1081, 1, 1920, 1080}, {1, 1, 1, 2, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(output_size(c.w, c.h, c.scale), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h << " at " << c.scale;
}

// settings_for() has to give the same answer when applied to its own result, since settings may
// pass through it more than once.
TEST(VideoSizes, SettingsForIsStableAndKeepsTheJob) {
    EnhanceSettings s;
    s.natural = true;
    s.scratches = true;
    s.quality = models::QUALITY_MAX;
    s.denoise = 0.3;
    s.scale = 4;
    s.sharpen = true;
    s.colorize = true;
    s.deflicker = true;
    s.smooth = true;
    s.cropped = true;
    // Out of the fields set above, just natural, scratches and quality may change, and video is
    // switched on. The comparison of whole structs also catches a field that is dropped by
    // mistake.
    const EnhanceSettings once = settings_for(s);
    EXPECT_EQ(settings_for(once), once);
    EnhanceSettings want = s;
    want.natural = false;
    want.scratches = false;
    want.quality = models::QUALITY_FAST;
    want.video = true;
    EXPECT_EQ(once, want);
    // Steadied brightness needs the wide window. With it off, the radius falls to 2, the five
    // frames that noise removal takes.
    EXPECT_EQ(radius(once), STEADY_RADIUS);
    want.deflicker = false;
    EXPECT_EQ(radius(want), 2);
}

// The order of the list is checked as well: noise removal, colour, then in-between frames, with no
// enlarging model at scale 1.
TEST(VideoSizes, ModelsUsedInTheirOrder) {
    EnhanceSettings all = settings_for(EnhanceSettings{});
    all.scale = 1;
    all.denoise = 0.5;
    all.colorize = true;
    all.smooth = true;
    EXPECT_EQ(_models_used(all), (std::vector<std::string>{models::role_model_id(models::DENOISE_VIDEO, QUALITY),
                                                          models::role_model_id(models::COLORIZE, QUALITY),
                                                          models::role_model_id(models::INTERPOLATE, QUALITY)}));
    // The enlarging model is chosen by the plan, which looks at the models on disk. This test has
    // no fixture, so it sets the directory itself and clears it again below.
    models::set_models_dir(test::build_dir() / "test_models");
    EnhanceSettings twice = settings_for(EnhanceSettings{});
    twice.scale = 2;
    twice.denoise = 0.0;
    const pipeline::Plan plan = pipeline::plan(twice);
    ASSERT_TRUE(plan.upscale_spec);
    EXPECT_EQ(_models_used(twice), std::vector<std::string>{plan.upscale_spec->id});
    models::set_models_dir({});
    EXPECT_TRUE(_enlarges(twice));
    // Sharpening at scale 1 goes through the enlarging step with the default noise strength, but
    // not once that strength is 0.
    EnhanceSettings sharper = settings_for(EnhanceSettings{});
    sharper.scale = 1;
    sharper.sharpen = true;
    EXPECT_TRUE(_enlarges(sharper));
    sharper.denoise = 0.0;
    EXPECT_FALSE(_enlarges(sharper));
}

// ---- noise removal -----------------------------------------------------------------------

TEST(VideoDenoise, GridsFollowTheBudget) {
    struct Case {
        int w, h;
        Grid grid;
    };
    // A single tile is the picture rounded up to multiples of 4: 854 becomes 856. With more tiles,
    // a side is the picture's side divided by the count, rounded up, plus 64, then rounded up to a
    // multiple of 4. For 4096 over 6 columns that is 683 + 64 = 747, so 748; for 30 rows in one
    // row of tiles, 94 becomes 96.
    const Case cases[] = {
        {640, 480, {1, 1, 480, 640}},    {854, 480, {1, 1, 480, 856}},    {1280, 720, {1, 2, 784, 704}},
        {1920, 1080, {2, 3, 604, 704}},  {1080, 1920, {3, 2, 704, 604}},  {3840, 2160, {3, 6, 784, 704}},
        {4096, 2160, {3, 6, 784, 748}},  {800, 800, {1, 2, 864, 464}},    {7680, 4320, {8, 8, 604, 1024}},
        {7682, 4322, {8, 8, 608, 1028}}, {20000, 30, {1, 4, 96, 5064}},
    };
    for (const Case& c : cases) {
        const Grid g = denoise_grid(c.h, c.w);
        EXPECT_EQ(g, c.grid) << c.w << "x" << c.h << ": " << g.rows << "x" << g.cols << " " << g.th << "x" << g.tw;
    }
}

// Strength 0 to 1 maps to 0 to 50/255, the noise level on the 0 to 1 pixel scale. Values outside
// are held at the nearer end.
TEST(VideoDenoise, NoiseLevelIsClipped) {
    EXPECT_DOUBLE_EQ(noise_level(1.5), 50.0 / 255.0);
    EXPECT_DOUBLE_EQ(noise_level(1.0), 50.0 / 255.0);
    EXPECT_DOUBLE_EQ(noise_level(0.5), 25.0 / 255.0);
    EXPECT_EQ(noise_level(0.0), 0.0);
    EXPECT_EQ(noise_level(-0.1), 0.0);
    // Comparisons with NaN are false, so a plain pair of limit tests would let it through to the
    // model. It has to count as no noise.
    EXPECT_EQ(noise_level(std::nan("")), 0.0);
}

TEST_F(Video, DenoiserGivesTheMiddleFrameAtEverySize) {
    // The test model returns the middle frame: every seam, border and wide mirror shows.
    const std::pair<int, int> sizes[] = {{1920, 1080}, {4096, 2160}, {854, 480}, {20000, 30}};
    // One runner and one Denoiser serve the four sizes, so a change of size between calls is
    // covered too.
    _Runner runner(session::ENGINE_CPU);
    Denoiser denoiser(runner);
    for (const auto& [w, h] : sizes) {
        // At 20000 × 30 the tiles are 96 rows high, more than three times the picture, so
        // mirroring has to turn back more than once.
        const Window window = random_window(h, w, 5, unsigned(w));
        const Array out = denoiser.run(window, 0.5);
        ASSERT_EQ(out.height(), h);
        ASSERT_EQ(out.width(), w);
        EXPECT_LE(max_diff_to_unit(out, window[2]), 1e-6f) << w << "x" << h;
    }
}

TEST_F(Video, DenoiserBuildsOneSessionForAVideoAndTellsTheNoiseLevel) {
    auto s = spy();
    _Runner runner(session::ENGINE_CPU);
    Denoiser denoiser(runner);
    // The strength of 1.5 is above the range on purpose; the call has to accept it and clip it.
    for (int i = 0; i < 10; ++i) denoiser.run(random_window(48, 64, 5, unsigned(i)), 1.5);
    // Ten frames share one session. Building anew for each frame would give 10 here.
    EXPECT_EQ(s->builds, 1);
    ASSERT_EQ(s->runs.size(), 10u);
    // The first input is five frames of three channels stacked into 15, the second a one-channel
    // noise map of the same size. 48 × 64 fits one tile and is already a multiple of 4, so neither
    // is padded and ten frames make ten runs.
    EXPECT_EQ(s->runs[0], (std::vector<Shape>{{1, 15, 48, 64}, {1, 1, 48, 64}}));
}

TEST_F(Video, DenoiserStopsBeforeAnyRunAndRefusesWithoutItsModel) {
    auto s = spy();
    _Runner runner(session::ENGINE_CPU);
    Denoiser denoiser(runner);
    // The flag is set before the call, so the very first tile must not start; the spy's empty list
    // shows this.
    CancelFlag cancel{true};
    EXPECT_THROW(denoiser.run(random_window(720, 1280, 5), 0.5, &cancel), Cancelled);
    EXPECT_TRUE(s->runs.empty());
    // Four frames have no middle with two on either side, so the window is refused.
    EXPECT_THROW(denoiser.run(random_window(8, 8, 4), 0.5), ValueError);

    test::TempDir empty;
    // Points at a directory without models. TearDown() clears the setting again.
    models::set_models_dir(empty.path());
    try {
        // The constructor itself looks for the model, so a missing one is found before a frame is
        // handed over.
        Denoiser missing(runner);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "engine.problem.no_denoise_model");
    }
}

TEST_F(Video, CardNonFiniteOnTheSecondTileFinishesOnTheProcessor) {
    session::FakeCardBackend::Faults faults;
    // Runs are counted from 1: the first tile comes back good and the second does not, so the
    // failure falls in the middle of a frame.
    faults.nonfinite_from_run = 2;
    session::set_backend(session::ENGINE_GPU, std::make_shared<session::FakeCardBackend>(faults));
    const Window window = random_window(720, 1280, 5);  // two tiles
    _Runner card(session::ENGINE_GPU);
    Denoiser on_card(card);
    ::testing::internal::CaptureStderr();
    const Array a = on_card.run(window, 0.5);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The warning has to appear once for the whole frame, not once per tile.
    EXPECT_EQ(count_of(log, "GPU returned non-finite values on fastdvdnet"), 1u) << log;
    // The runner itself moves to the processor, so later calls through it do not try the card
    // again.
    EXPECT_EQ(card.engine, session::ENGINE_CPU);
    _Runner cpu(session::ENGINE_CPU);
    Denoiser on_cpu(cpu);
    const Array b = on_cpu.run(window, 0.5);
    // Byte equality, not closeness: a frame finished after the switch has to be the same as one
    // made on the processor from the start.
    EXPECT_EQ(std::memcmp(a.bytes(), b.bytes(), a.byte_size()), 0);
}

// ---- steadied brightness -----------------------------------------------------------------

Window greys(std::vector<int> levels_of_frames, int h = 32, int w = 32) {
    Window w_;
    for (int v : levels_of_frames) w_.push_back(grey_frame(h, w, v));
    return w_;
}

// The gain is the mean level of the frames in the middle frame's shot divided by the middle's own
// level, held between 0.8 and 1.25. A jump of more than 30 between neighbours ends the shot.
TEST(VideoSteady, GainAgainstTheShot) {
    struct Case {
        int middle;
        double gain;
    };
    // With 80 in the middle, (14 × 100 + 80) / 15 = 98.67, over 80 gives 1.2333. For 75 the
    // quotient is 1.311 and is held at 1.25; for 130 it is 0.785 and is held at 0.8. 60 is 40 away
    // from both neighbours, so it stands alone as its own shot and keeps gain 1.
    const Case cases[] = {{80, 1400.0 / 15 / 80 + 80.0 / 15 / 80}, {75, 1.25}, {130, 0.8}, {60, 1.0}, {100, 1.0}};
    for (const Case& c : cases) {
        std::vector<int> v(15, 100);
        // Index 7 is the middle of 15 frames, the one whose gain is asked for.
        v[7] = c.middle;
        EXPECT_NEAR(steady_gain(greys(v)), c.gain, 1e-4) << c.middle;
    }
    EXPECT_NEAR(steady_gain(greys({100, 100, 100, 100, 100, 100, 100, 80, 100, 100, 100, 100, 100, 100, 100})),
                1.2333, 1e-4);
    // A cut right after the middle: only frames 0..7 count.
    EXPECT_NEAR(steady_gain(greys({100, 100, 100, 100, 100, 100, 100, 90, 200, 200, 200, 200, 200, 200, 200})),
                (700.0 + 90.0) / 8.0 / 90.0, 1e-4);
    // Cuts on both sides, and a one-frame window.
    EXPECT_EQ(steady_gain(greys({100, 100, 100, 100, 100, 100, 100, 150, 200, 200, 200, 200, 200, 200, 200})), 1.0);
    // A lone frame is its own mean, so nothing is changed.
    EXPECT_EQ(steady_gain(greys({100})), 1.0);
}

TEST(VideoSteady, DarkFramesAndBrightRegions) {
    // 160 × 160 gives 20 × 20 = 400 samples; 5 % is 20.
    auto frame = [](int lit_blocks, int lit, int dark) {
        Frame f = grey_frame(160, 160, dark);
        // Blocks are 8 × 8 and laid 20 to a row, so each covers exactly one sample of the
        // every-eighth-pixel grid, and the number of blocks equals the number of bright samples.
        for (int b = 0; b < lit_blocks; ++b)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    for (int c = 0; c < 3; ++c) f.at<std::uint8_t>(8 * (b / 20) + y, 8 * (b % 20) + x, c) = std::uint8_t(lit);
        return f;
    };
    // 19 lit samples of 400 are under 5 %, too few to judge by, so the gain stays 1. 20 are
    // enough: (14 × 110 + 100) / 15 = 109.33, over 100 gives 1.0933. The dark samples must not
    // enter the mean, or the quotient would be nearer to 1.
    for (const auto& [blocks, want] : {std::pair{19, 1.0}, std::pair{20, (14 * 110.0 + 100.0) / 15.0 / 100.0}}) {
        Window w(15, frame(blocks, 110, 16));  // 16 itself is not lit
        w[7] = frame(blocks, 100, 16);
        EXPECT_NEAR(steady_gain(w), want, 1e-5) << blocks;
    }
    // A bright region on 10 % of the picture does not pull the gain.
    Window w(15, grey_frame(160, 160, 100));
    // A plain mean would put this frame at 110 and give a gain near 0.915, darkening the whole
    // picture because of one bright object.
    w[7] = frame(40, 200, 100);
    EXPECT_EQ(steady_gain(w), 1.0);
}

TEST(VideoSteady, SmallGreySamplesEveryEighthPixel) {
    // Samples fall on rows and columns 0 and 8, so a 9 × 9 frame gives 2 × 2.
    Frame f = grey_frame(9, 9, 0);
    f.at<std::uint8_t>(8, 8, 0) = 30;
    f.at<std::uint8_t>(8, 8, 1) = 60;
    f.at<std::uint8_t>(4, 4, 0) = 255;  // not sampled
    const Array s = _small_grey(f);
    ASSERT_EQ(s.height(), 2);
    ASSERT_EQ(s.width(), 2);
    // The grey is the plain mean of the channels, (30 + 60 + 0) / 3 = 30, on the 0 to 255 scale.
    // Brightness weights that favour green would give a higher value.
    EXPECT_EQ(s.at<float>(1, 1), 30.0f);
    EXPECT_EQ(s.at<float>(0, 0), 0.0f);
}

// ---- colour ----------------------------------------------------------------------------------

TEST(VideoColour, TablesAndConversions) {
    // Maps 0 to 1 onto the whole steps 0 to 65535, rounding to the nearest: 0.5 is 32767.5 and
    // becomes 32768. Turning NaN or infinity into an integer is undefined in C++, so these have to
    // be caught before the conversion.
    const std::pair<float, int> steps[] = {{0.0f, 0},
                                           {1.0f, 65535},
                                           {0.5f, 32768},
                                           {-0.2f, 0},
                                           {1.5f, 65535},
                                           {std::numeric_limits<float>::quiet_NaN(), 0},
                                           {std::numeric_limits<float>::infinity(), 65535},
                                           {-std::numeric_limits<float>::infinity(), 0}};
    for (const auto& [v, want] : steps) EXPECT_EQ(_steps(v), want) << v;

    // The first pixel is left as the constructor made it, and the check below counts on it being
    // black.
    Array rgb(1, 2, 3, DType::F32);
    for (int c = 0; c < 3; ++c) rgb.at<float>(0, 1, c) = 1.0f;
    const Array L = lightness(rgb);
    EXPECT_NEAR(L.at<float>(0, 0), 0.0f, 1e-4);
    EXPECT_NEAR(L.at<float>(0, 1), 100.0f, 1e-3);

    // Table and exact conversions agree closely over a spread of colours; a = b = 0 is grey.
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Array pic(16, 16, 3, DType::F32);
    for (std::size_t i = 0; i < pic.value_count(); ++i) pic.data<float>()[i] = u(gen);
    // The unqualified lightness() is the table-driven one under test; colour::lightness() is the
    // exact one it is measured against.
    const Array fast = lightness(pic), exact = colour::lightness(pic);
    for (std::size_t i = 0; i < fast.value_count(); ++i)
        EXPECT_NEAR(fast.data<float>()[i], exact.data<float>()[i], 0.01) << i;
    Array zero(16, 16, 1, DType::F32);
    const Array grey = from_lab(exact, zero, zero);
    for (std::size_t i = 0; i < grey.pixel_count(); ++i) {
        const float* p = grey.data<float>() + 3 * i;
        // With a and b at zero the three channels have to agree almost fully; a larger spread
        // would show as a tint on grey pictures.
        EXPECT_LT(std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}), 0.001f);
    }
}

TEST(VideoColour, BoxBlurIsTheMeanOfTheSquare) {
    Array c(7, 5, 1, DType::F32);
    for (std::size_t i = 0; i < c.value_count(); ++i) c.data<float>()[i] = 0.37f;
    // Radius 4 makes a square of 9 × 9, wider and taller than this 7 × 5 picture, so every mean
    // relies on repeated edges. The result has to be exactly equal, with no drift from summing.
    const Array bc = _box_blur(c, 4);
    for (std::size_t i = 0; i < bc.value_count(); ++i) EXPECT_EQ(bc.data<float>()[i], 0.37f);
    Array dot(9, 9, 1, DType::F32);
    dot.at<float>(4, 4) = 9.0f;
    const Array bd = _box_blur(dot, 1);
    // The dot of 9 is spread over the 3 × 3 square, 9 / 9 = 1 in each place.
    EXPECT_FLOAT_EQ(bd.at<float>(3, 5), 1.0f);
    EXPECT_FLOAT_EQ(bd.at<float>(4, 4), 1.0f);
    // Two rows away the dot is outside the square, and the value has to be exactly zero: nothing
    // may be left behind after the dot has passed out of the sum.
    EXPECT_EQ(bd.at<float>(2, 4), 0.0f);
    // Edges repeat: a dot in the corner is counted four times in the corner's square.
    Array corner(4, 4, 1, DType::F32);
    corner.at<float>(0, 0) = 9.0f;
    EXPECT_FLOAT_EQ(_box_blur(corner, 1).at<float>(0, 0), 4.0f);
}

Array planes(int n, float g) {
    Array a(n, n, 1, DType::F32);
    for (std::size_t i = 0; i < a.value_count(); ++i) a.data<float>()[i] = g;
    return a;
}

// Builds a colour guess with the same a and b in every pixel; the two values lie side by side in
// memory.
Array ab_of(int n, float a, float b) {
    Array out(n, n, 2, DType::F32);
    for (std::size_t i = 0; i < out.pixel_count(); ++i) {
        out.data<float>()[2 * i] = a;
        out.data<float>()[2 * i + 1] = b;
    }
    return out;
}

// _carry() takes a grey plane and the model's colour guess and blends the guess with the colour
// kept from the frame before. It keeps state, so the order of calls matters, and the threshold
// cases below each start with a new Colourer.
TEST_F(Video, ColourIsCarriedWithinAShot) {
    _Runner runner(session::ENGINE_CPU);
    Colourer colourer(runner);
    const int n = 32;
    const Array first = colourer._carry(planes(n, 0.0f), ab_of(n, 10.0f, -10.0f));
    EXPECT_EQ(first.at<float>(5, 5, 0), 10.0f);  // the first frame takes its guess
    const Array still = colourer._carry(planes(n, 0.0f), ab_of(n, 30.0f, 10.0f));
    // An unchanged grey keeps 95 % of the old colour and takes 5 % of the new guess: 9.5 + 1.5 =
    // 11 for a, and −9.5 + 0.5 = −9 for b.
    EXPECT_FLOAT_EQ(still.at<float>(16, 16, 0), 0.95f * 10.0f + 0.05f * 30.0f);
    EXPECT_FLOAT_EQ(still.at<float>(16, 16, 1), 0.95f * -10.0f + 0.05f * 10.0f);

    // Half the pixels off by 80/255: a mean of exactly 40/255 is still the same shot.
    auto half = [&](float off) {
        Array g = planes(n, 0.0f);
        for (int y = 0; y < n; ++y)
            for (int x = n / 2; x < n; ++x) g.at<float>(y, x) = off;
        return g;
    };
    const float off = float(80.0 / 255.0);
    // nextafter() gives the very next float above the limit, the smallest step that makes the mean
    // too large. The frame then counts as a new shot and takes its whole guess, 30 instead of 11.
    for (const auto& [value, same] : {std::pair{off, true}, std::pair{std::nextafter(off, 1.0f), false}}) {
        Colourer c(runner);
        c._carry(planes(n, 0.0f), ab_of(n, 10.0f, 0.0f));
        const Array out = c._carry(half(value), ab_of(n, 30.0f, 0.0f));
        // Column 2 lies in the half whose grey did not change and well away from the edge at
        // column 16, so it shows the shot decision alone.
        EXPECT_FLOAT_EQ(out.at<float>(16, 2, 0), same ? 0.95f * 10.0f + 0.05f * 30.0f : 30.0f) << same;
        EXPECT_EQ(out.at<float>(16, 28, 0), 30.0f);  // nothing there matches
    }

    // A block off by exactly 0.06 does not match; one off by a hair less does.
    for (const auto& [value, keeps] : {std::pair{0.06f, false}, std::pair{0.0599f, true}}) {
        Colourer c(runner);
        c._carry(planes(n, 0.0f), ab_of(n, 10.0f, 0.0f));
        Array g = planes(n, 0.0f);
        // The block covers rows and columns 10 to 18, so the 9 × 9 square around (14, 14) lies
        // fully inside it and its mean is the block's own value.
        for (int y = 10; y < 19; ++y)
            for (int x = 10; x < 19; ++x) g.at<float>(y, x) = value;
        const Array out = c._carry(g, ab_of(n, 30.0f, 0.0f));
        EXPECT_FLOAT_EQ(out.at<float>(14, 14, 0), keeps ? 0.95f * 10.0f + 0.05f * 30.0f : 30.0f) << value;
    }
}

TEST_F(Video, ColourerRunsTheModelAndKeepsNothingWithCarryOff) {
    _Runner runner(session::ENGINE_CPU);
    Colourer carrying(runner);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(0.2f, 0.8f);
    // Keeps the colours away from black and white, so the comparisons below are not hidden by
    // clipping at the ends.
    Array frame(40, 60, 3, DType::F32);
    for (std::size_t i = 0; i < frame.pixel_count(); ++i)
        for (int c = 0; c < 3; ++c) frame.data<float>()[3 * i + std::size_t(c)] = u(gen);
    const Array out = carrying.run(frame);
    ASSERT_EQ(out.height(), 40);
    ASSERT_EQ(out.width(), 60);
    // The test model: a = 64 grey − 32, b = 32 − 64 grey, on the grey it was given.
    const Array& g = carrying.carried_grey();
    const Array& ab = carrying.carried_ab();
    // The colouring works at 512 × 512 whatever the frame's size; the 40 × 60 output above was
    // brought back to the frame.
    ASSERT_EQ(g.height(), 512);
    // This was the Colourer's first frame, so the carried colour is the model's own guess without
    // blending, and the formula can be checked on it directly.
    for (const auto& [y, x] : {std::pair{0, 0}, std::pair{100, 300}, std::pair{511, 511}}) {
        EXPECT_NEAR(ab.at<float>(y, x, 0), 64.0f * g.at<float>(y, x) - 32.0f, 1e-4);
        EXPECT_NEAR(ab.at<float>(y, x, 1), 32.0f - 64.0f * g.at<float>(y, x), 1e-4);
    }
    // The table-driven frame matches the restoration's exact colouring closely.
    const Array exact = restore::colorize(frame, runner);
    // ASSERT stops at the first wrong value, where EXPECT could print thousands of lines for one
    // mistake.
    for (std::size_t i = 0; i < out.value_count(); ++i) ASSERT_NEAR(out.data<float>()[i], exact.data<float>()[i], 2e-3);

    Colourer alone(runner, false);
    alone.run(frame);
    // With carrying off, a second run has to equal a first one byte for byte, and no colour may be
    // kept in between.
    const Array second = alone.run(frame);
    EXPECT_TRUE(alone.carried_ab().empty());
    EXPECT_EQ(std::memcmp(second.bytes(), out.bytes(), out.byte_size()), 0);

    CancelFlag cancel{true};
    EXPECT_THROW(carrying.run(frame, &cancel), Cancelled);
    test::TempDir empty;
    models::set_models_dir(empty.path());
    try {
        Colourer missing(runner);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "engine.problem.no_restore_model");
    }
}

// ---- one frame ------------------------------------------------------------------------------

TEST_F(Video, PrepareWithNothingToDoGivesTheMiddleFrame) {
    EnhanceSettings s = video_job(0.0);
    const Window window = random_window(30, 40, 5);
    std::vector<std::string> steps;
    // The null pointers stand for the denoiser and the colourer, which these settings do not need.
    const Array out = prepare(window, s, session::ENGINE_CPU, nullptr, nullptr, nullptr,
                              [&](const std::string& step) { steps.push_back(step); });
    // Exactly zero: with nothing to do, the middle frame is just turned from bytes into floats.
    EXPECT_EQ(max_diff_to_unit(out, window[2]), 0.0f);
    EXPECT_TRUE(steps.empty());
}

TEST_F(Video, PrepareReportsItsStepsOnceEachInOrder) {
    EnhanceSettings s = video_job(0.5);
    s.colorize = true;
    s.deflicker = true;
    // Steadied brightness needs radius 7, so the window has 15 frames here instead of 5.
    const Window window = random_window(30, 40, 15);
    std::vector<std::string> steps;
    _Runner runner(session::ENGINE_CPU);
    Denoiser denoiser(runner);
    Colourer colourer(runner);
    const Array out = prepare(window, s, session::ENGINE_CPU, &denoiser, &colourer, nullptr,
                              [&](const std::string& step) { steps.push_back(step); });
    // Steadying the brightness reports no step of its own, so two names come from three jobs.
    EXPECT_EQ(steps, (std::vector<std::string>{STEP_DENOISE, STEP_COLOUR}));
    EXPECT_EQ(out.height(), 30);
    // Shows that the Colourer passed in was the one used; its state has to live on between frames
    // for colour to be carried.
    EXPECT_FALSE(colourer.carried_ab().empty());

    // Noise removal alone over a 15-frame window takes its middle five.
    s.colorize = false;
    s.deflicker = false;
    // Of frames 0 to 14 noise removal takes 5 to 9, whose middle is still frame 7. This call
    // passes no Denoiser, and prepare() has to manage without one.
    EXPECT_LE(max_diff_to_unit(prepare(window, s, session::ENGINE_CPU), window[7]), 1e-6f);
}

TEST_F(Video, EnhanceFrameConvertsResizesAndEnlarges) {
    // Arrays are made as height, width, while the target size below is a pair of width, height:
    // both describe a picture 6 wide and 4 high.
    Array rgb(4, 6, 3, DType::F32);
    rgb.data<float>()[0] = 0.5f;
    rgb.data<float>()[1] = 1.2f;
    rgb.data<float>()[2] = -0.1f;
    const Frame eight = enhance_frame(rgb, video_job(0.5), session::ENGINE_CPU, {6, 4});
    // 0.5 × 255 = 127.5 rounds up to 128. The next two lie outside 0 to 1 and have to stop at 255
    // and 0 instead of wrapping round in the byte.
    EXPECT_EQ(eight.data<std::uint8_t>()[0], 128);
    EXPECT_EQ(eight.data<std::uint8_t>()[1], 255);
    EXPECT_EQ(eight.data<std::uint8_t>()[2], 0);

    const auto out = output_size(1921, 1081, 1);
    // At scale 1 no model enlarges, yet the odd sides have to lose a pixel to reach the even
    // output size.
    const Frame fitted = enhance_frame(Array(1081, 1921, 3, DType::F32), video_job(0.5), session::ENGINE_CPU, out);
    EXPECT_EQ(fitted.width(), 1920);
    EXPECT_EQ(fitted.height(), 1080);

    // At 2× through the nearest model: pixel doubling.
    const Frame small = random_frame(12, 20, 9);
    const EnhanceSettings twice = video_job(0.0, 2);
    const Frame big = enhance_frame(resample::unit_from_u8(small), twice, session::ENGINE_CPU, output_size(20, 12, 2));
    ASSERT_EQ(big.width(), 40);
    ASSERT_EQ(big.height(), 24);
    // Each output pixel is compared with the source pixel at half its position, so a shift by a
    // single pixel would fail.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 40; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(big.at<std::uint8_t>(y, x, c), small.at<std::uint8_t>(y / 2, x / 2, c)) << y << "," << x;
}

// ---- windows ----------------------------------------------------------------------------------

std::vector<std::vector<int>> all_windows(int count, int r, int* taken = nullptr, int* worst_ahead = nullptr) {
    // Runs a whole source of numbered frames through Windows and gives back the frame numbers of
    // each window; taken and worst_ahead report how eagerly it read.
    Windows windows(source_of(numbered(count), taken), r);
    std::vector<std::vector<int>> out;
    while (auto w = windows.next()) {
        // The first part of the pair is the index of the middle frame. It has to count up from 0
        // without gaps.
        EXPECT_EQ(w->first, int(out.size()));
        // read() counts from 1, so the newest frame read has index read() − 1; taking off the
        // middle's index leaves how far the reading is ahead.
        if (worst_ahead) *worst_ahead = std::max(*worst_ahead, int(windows.read()) - 1 - w->first);
        // Memory stays bounded however long the video is: at most 8 frames for radius 2 and 23 for
        // radius 7.
        EXPECT_LE(windows.buffered(), std::size_t(3 * r + 2));
        out.push_back(levels(w->second));
    }
    return out;
}

TEST(VideoWindows, MirroredAtBothEnds) {
    const auto ten = all_windows(10, 2);
    ASSERT_EQ(ten.size(), 10u);
    // Mirroring does not repeat the end frame: index −1 becomes 1 and −2 becomes 2. At the far end
    // of ten frames, 10 becomes 8 and 11 becomes 7.
    EXPECT_EQ(ten[0], (std::vector<int>{2, 1, 0, 1, 2}));
    EXPECT_EQ(ten[1], (std::vector<int>{1, 0, 1, 2, 3}));
    EXPECT_EQ(ten[8], (std::vector<int>{6, 7, 8, 9, 8}));
    EXPECT_EQ(ten[9], (std::vector<int>{7, 8, 9, 8, 7}));
    const auto three = all_windows(3, 7);
    ASSERT_EQ(three.size(), 3u);
    // With three frames and radius 7 the mirror turns back and forth several times, following 0,
    // 1, 2, 1 over and over. Index −7 lands on 1.
    EXPECT_EQ(three[0], (std::vector<int>{1, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1}));
    const auto one = all_windows(1, 7);
    ASSERT_EQ(one.size(), 1u);
    // A single frame has no neighbour to mirror to, so it has to fill the 15 places by itself.
    EXPECT_EQ(one[0], std::vector<int>(15, 0));
    EXPECT_TRUE(all_windows(0, 2).empty());
}

TEST(VideoWindows, TheSourceRunsAtMostTheRadiusAhead) {
    for (int r : {2, 7}) {
        int taken = 0, ahead = 0;
        const auto w = all_windows(60, r, &taken, &ahead);
        EXPECT_EQ(w.size(), 60u);
        // Each frame is taken from the source once; mirrored places reuse frames already held.
        EXPECT_EQ(taken, 60);
        EXPECT_LE(ahead, r);
    }
}

// ---- smoother motion ------------------------------------------------------------------------

std::vector<Frame> grey_frames(const std::vector<int>& values) {
    std::vector<Frame> out;
    for (int v : values) out.push_back(grey_frame(16, 16, v));
    return out;
}

TEST_F(Video, DoublingPutsANewFrameBetweenEveryTwoButNotAcrossACut) {
    _Runner runner(session::ENGINE_CPU);
    Interpolator interpolator(runner);
    // Gives the level of each output frame. The test model blends evenly, so a new frame between
    // 10 and 20 shows as 15.
    auto run = [&](std::vector<int> values, double fps) {
        return levels(pull_all(smooth_frames(source_of(grey_frames(values)), fps, interpolator)));
    };
    // Ten frames become exactly twenty. The last one has no successor, so it is repeated;
    // otherwise the film would come out one frame short.
    EXPECT_EQ(run({10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 12.0),
              (std::vector<int>{10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100, 100}));
    EXPECT_EQ(run({40}, 12.0), (std::vector<int>{40, 40}));
    // A cut between the fourth and fifth frames; a change of exactly 30 is no cut.
    EXPECT_EQ(run({10, 12, 14, 16, 100, 130}, 15.0),
              (std::vector<int>{10, 11, 12, 13, 14, 15, 16, 16, 100, 115, 130, 130}));
    // No frames in means none out, both on the doubling path and on the one that replaces repeats.
    EXPECT_TRUE(run({}, 12.0).empty());
    EXPECT_TRUE(run({}, 25.0).empty());
}

TEST_F(Video, RepeatsAreReplacedUnlessTheyAreAStillOrEndInACut) {
    _Runner runner(session::ENGINE_CPU);
    Interpolator interpolator(runner);
    auto run = [&](std::vector<Frame> frames, double fps = 25.0) {
        return levels(pull_all(smooth_frames(source_of(std::move(frames)), fps, interpolator)));
    };
    // At 25 frames a second the count stays the same. The second 50 is a repeat, so it is replaced
    // by a frame halfway to the 60 that follows.
    EXPECT_EQ(run(grey_frames({10, 50, 50, 60})), (std::vector<int>{10, 50, 55, 60}));
    // Two repeats in a row are spread evenly: 30 to 60 at one third and two thirds gives 40 and
    // 50.
    EXPECT_EQ(run(grey_frames({10, 30, 30, 30, 60})), (std::vector<int>{10, 30, 40, 50, 60}));
    // Three repeats or more are taken as a picture meant to stand still, and left alone.
    EXPECT_EQ(run(grey_frames({10, 30, 30, 30, 30, 60})), (std::vector<int>{10, 30, 30, 30, 30, 60}));
    EXPECT_EQ(run(grey_frames({10, 30, 30, 30, 30, 30, 60})), (std::vector<int>{10, 30, 30, 30, 30, 30, 60}));
    // Blending 30 with 100 would put a mix of two shots on the screen, so the repeat stays.
    EXPECT_EQ(run(grey_frames({10, 30, 30, 100})), (std::vector<int>{10, 30, 30, 100}));  // then a cut
    EXPECT_EQ(run(grey_frames({10, 30, 30})), (std::vector<int>{10, 30, 30}));            // at the very end
    EXPECT_EQ(run(grey_frames({10, 30, 30, 60}), 20.0), (std::vector<int>{10, 30, 45, 60}));  // 20.0 is not doubled
    // A change of exactly 0.6 (one sample in five off by 3) is no repeat.
    std::vector<Frame> f;
    // A frame 8 high and 40 wide gives exactly five samples, so one of them off by 3 makes a mean
    // change of 3 / 5 = 0.6.
    for (int v : {10, 50, 50, 60}) f.push_back(grey_frame(8, 40, v));
    // Pixel (0, 0) is one of the samples. All three channels move by 3, so its grey does too.
    for (int c = 0; c < 3; ++c) f[2].at<std::uint8_t>(0, 0, c) = 53;
    EXPECT_DOUBLE_EQ(_change(f[1], f[2]), 0.6);
    // The third frame comes out as it went in, with its first byte 53. Had it been taken for a
    // repeat, a 55 would stand there.
    EXPECT_EQ(run(f), (std::vector<int>{10, 50, 53, 60}));
}

TEST_F(Video, InterpolatorPadsToMultiplesOf64) {
    auto s = spy();
    _Runner runner(session::ENGINE_CPU);
    Interpolator interpolator(runner);
    Frame a = random_frame(1080, 1920, 1), b = random_frame(1080, 1920, 2);
    const Frame mid = interpolator.run(a, b, 0.0);
    ASSERT_EQ(s->runs.size(), 1u);
    // 1080 is not a multiple of 64 and grows to 1088 = 17 × 64; 1920 = 30 × 64 stays. The third
    // input is the single number that says how far between the two frames to go.
    EXPECT_EQ(s->runs[0], (std::vector<Shape>{{1, 3, 1088, 1920}, {1, 3, 1088, 1920}, {1, 1, 1, 1}}));
    ASSERT_EQ(mid.height(), 1080);
    // At time 0 the result has to be the first frame byte for byte, which also shows that the
    // padding was cut off again in the right place.
    EXPECT_EQ(std::memcmp(mid.bytes(), a.bytes(), a.byte_size()), 0);
    CancelFlag cancel{true};
    EXPECT_THROW(interpolator.run(a, b, 0.5, &cancel), Cancelled);
}


// ---- the run ----------------------------------------------------------------------------------

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return test::build_dir() / "test_fixtures" / "video" / name; }

VideoInfo probed(const fs::path& path) {
    auto info = video_io::probe(path);
    // Throws with the path, so a missing or unreadable video fails the test under its name.
    if (!info) throw std::runtime_error("no video: " + path.string());
    return *info;
}

/// ffprobe's answer for one entry of the first video (or sound) stream, as "key=value" lines.
std::string ffprobe(const fs::path& path, const std::string& stream, const std::string& entries) {
    std::string out;
    // With -count_frames ffprobe decodes the stream, so nb_read_frames is a real count and not the
    // number written in the file's header.
    test::run("ffprobe -v error -select_streams " + stream + " -count_frames -show_entries stream=" + entries +
                  " -of default=noprint_wrappers=1 " + test::shell_quote(path.string()),
              &out);
    return out;
}

std::string value_of(const std::string& text, const std::string& key) {
    // Takes the first place where the key is followed by "=", so the full name of the entry has to
    // be given. A key that is not there gives an empty string.
    const auto at = text.find(key + "=");
    if (at == std::string::npos) return "";
    const auto end = text.find('\n', at);
    return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

/// Processes whose parent is this one, zombies included.
int children_of_this_process() {
    int n = 0;
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries that are not processes have no stat file inside them, and a process may end
        // during the walk; both are passed over.
        if (!std::getline(stat, line)) continue;
        // The program's name stands in brackets and may itself hold spaces or brackets, so the
        // fields are read from after the last closing one: first the state, then the parent's
        // number.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        n += ppid == me;
    }
    return n;
}

/// A small test-pattern clip made with FFmpeg: `seconds` at `fps`, 160 × 96.
void make_clip(const fs::path& path, int fps, int seconds) {
    // A failed ASSERT leaves this helper alone, not the calling test, which goes on to fail when
    // it probes the clip.
    ASSERT_EQ(test::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=160x96:r=" + std::to_string(fps) +
                        ":d=" + std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p " +
                        test::shell_quote(path.string())),
              0);
}

// Adds a directory for each test, an FFmpeg that can be swapped and a fresh choice of encoder.
class VideoRun : public Video {
protected:
    void SetUp() override {
        Video::SetUp();
        // The encoder that worked is remembered for the whole process, so a test that wears one
        // out would decide the encoder for those after it.
        video_io::_reset_encoder_choice();
        if (!fs::exists(fixture("sound.mp4"))) GTEST_SKIP() << "no test videos";
    }
    void TearDown() override {
        // Goes back to the normal FFmpeg before the directory holding a test's script goes away.
        video_io::set_ffmpeg({});
        video_io::_reset_encoder_choice();
        Video::TearDown();
    }
    // A job without noise removal or enlarging. Steadied brightness gives the run something to do;
    // without it the plan would be refused as nothing to do.
    static EnhanceSettings steady() {
        EnhanceSettings s = video_job(0.0);
        s.deflicker = true;
        return s;
    }
    /// The run's leftovers beside the target: any part file named after it.
    static bool no_part_files(const fs::path& target) {
        // Part files carry the target's name as their beginning, for example out.mp4.video.part,
        // so both the beginning and the ending are compared and the target itself does not count.
        const std::string name = target.filename().string();
        for (const auto& entry : fs::directory_iterator(target.parent_path())) {
            const std::string other = entry.path().filename().string();
            if (other.rfind(name, 0) == 0 && other.size() > 5 && other.compare(other.size() - 5, 5, ".part") == 0)
                return false;
        }
        return true;
    }
    /// Points video_io at a bash script standing in for FFmpeg; the real one is /usr/bin/ffmpeg.
    void use_stand_in(const std::string& script) {
        const fs::path path = dir / "ffmpeg";
        test::write_file(path, "#!/bin/bash\n" + script);
        // The script has to be executable before video_io is told about it.
        fs::permissions(path, fs::perms::owner_all);
        video_io::set_ffmpeg(path);
    }
    // Belongs to the fixture object, so it is still there while TearDown() runs.
    test::TempDir dir;
};

TEST(VideoRunInfo, OutputInfoDoublesSlowFilmsWithSmoothMotion) {
    VideoInfo info;
    info.fps = 15.0;
    info.duration = 2.0;
    EnhanceSettings s;
    s.smooth = true;
    const VideoInfo doubled = output_info(info, s);
    EXPECT_EQ(doubled.fps, 30.0);
    // 15 frames a second for 2 s are 30 frames; at 30 a second they are 60, and the duration stays
    // the same.
    EXPECT_EQ(doubled.frames(), 2 * info.frames());
    info.fps = 20.0;
    // Exactly 20.0 is not doubled, the same limit that smooth_frames() keeps. If the two differed,
    // the announced frame count and the written one would part ways.
    EXPECT_EQ(output_info(info, s), info);
    info.fps = 15.0;
    s.smooth = false;
    EXPECT_EQ(output_info(info, s), info);
}

TEST(VideoRunInfo, ShortOrFailedDecodesAreErrors) {
    VideoInfo info;
    info.path = "/videos/clip.mp4";
    info.fps = 25.0;
    info.duration = 10.0;  // 250 frames; 25 may be missing
    struct Case {
        int frames, exit_code, signal;
        bool killed, fails;
        // The default message lets most rows leave the text out; a row that cares about silence or
        // about another complaint names its own.
        const char* error = "moov atom not found";
    };
    const char* quiet = "";
    // The first rows put the limit at 225 of 250. All 250 frames with exit code 1 is still a
    // failure, but a kill by the reader itself after the last frame is not. Signal 9 with killed
    // false means something else ended the decoder.
    const Case cases[] = {{250, 0, 0, false, false}, {225, 0, 0, false, false}, {224, 0, 0, false, true},
                          {0, 0, 0, false, true},    {250, 1, 0, false, true},  {10, -1, 9, false, true},
                          {250, -1, 9, true, false},
                          // A picture shorter than the sound ends cleanly and silently, and is whole.
                          {150, 0, 0, false, false, quiet},
                          // Short with the demuxer's complaint: the file was cut.
                          {150, 0, 0, false, true, "stream 0, offset 0x123c36: partial file"},
                          // Short and silent, but not an end of its own: no proof the picture ended.
                          {0, 0, 0, false, true, quiet},     {150, 1, 0, false, true, quiet},
                          {150, -1, 9, true, true, quiet},   {150, -1, 9, false, true, quiet}};
    for (const Case& c : cases) {
        video_io::ReadReport r;
        r.frames = c.frames;
        r.exit_code = c.exit_code;
        r.signal = c.signal;
        r.killed = c.killed;
        // Worked out from the row's other values, so no row can contradict itself.
        r.clean_exit = c.exit_code == 0 && c.signal == 0 && !c.killed;
        r.last_error = c.error;
        if (!c.fails) {
            EXPECT_NO_THROW(_check_decoded(info, r)) << c.frames;
            continue;
        }
        try {
            _check_decoded(info, r);
            ADD_FAILURE() << "no error for " << c.frames;
        } catch (const IoError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("'/videos/clip.mp4'"), std::string::npos) << text;
            // The message has to name the file, tell how far the decoding came and repeat the
            // decoder's own words.
            EXPECT_NE(text.find(std::to_string(c.frames) + " of 250 frames"), std::string::npos) << text;
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
        }
    }
}

TEST_F(VideoRun, SoundVideoWithNoiseRemovalKeepsItsSound) {
    const fs::path target = dir / "sound_brisora.mp4";
    std::vector<std::string> steps;
    auto s = spy();
    ::testing::internal::CaptureStderr();
    // Two seconds of the 250-frame clip, which runs at 25 a second, so 50 frames are expected
    // further down.
    const VideoInfo info = video_io::trimmed(probed(fixture("sound.mp4")), video_io::Trim{0.0, 2.0});
    const std::string sound = enhance_video(info, video_job(0.5), session::ENGINE_CPU, target, {}, nullptr,
                                            [&](const std::string& step) { steps.push_back(step); });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sound, "copied");
    // enhance_video() reports its two broad stages, not the noise and colour steps that prepare()
    // reports.
    EXPECT_EQ(steps, (std::vector<std::string>{STEP_ENHANCE, STEP_FINISH}));
    EXPECT_NE(log.find("video written: sound_brisora.mp4 (640x360, sound copied)"), std::string::npos) << log;
    EXPECT_EQ(s->builds, 1);  // one model, one session for the whole video
    EXPECT_TRUE(no_part_files(target));
    // The checks so far still count; just the closer look at the written streams is left out.
    if (!test::have_program("ffprobe")) GTEST_SKIP() << "no ffprobe";
    const std::string v = ffprobe(target, "v:0", "codec_name,profile,pix_fmt,width,height,duration,nb_read_frames");
    EXPECT_EQ(value_of(v, "codec_name"), "h264") << v;
    EXPECT_EQ(value_of(v, "profile"), "High") << v;
    EXPECT_EQ(value_of(v, "pix_fmt"), "yuv420p") << v;
    EXPECT_EQ(value_of(v, "nb_read_frames"), "50") << v;
    const std::string a = ffprobe(target, "a:0", "codec_name,duration");
    EXPECT_EQ(value_of(a, "codec_name"), "aac") << a;
    // Picture and sound may end up to 0.05 s apart, a little more than one frame of 0.04 s.
    EXPECT_NEAR(std::stod(value_of(v, "duration")), std::stod(value_of(a, "duration")), 0.05) << v << a;
}

TEST_F(VideoRun, ProgressCountsFramesAndReachesOneOnlyWhenTheFileIsInPlace) {
    const fs::path clip = dir / "hundred.mp4", target = dir / "out.mp4";
    make_clip(clip, 25, 4);
    const VideoInfo info = probed(clip);
    ASSERT_EQ(info.frames(), 100);
    std::vector<double> seen;
    bool early_target = false;
    enhance_video(info, steady(), session::ENGINE_CPU, target, [&](double f) {
        seen.push_back(f);
        // Looks at the target during every call below 1.0. A file that appeared there too soon
        // could be taken for a finished one.
        early_target |= f < 1.0 && fs::exists(target);
        if (f == 1.0) {
            EXPECT_TRUE(fs::exists(target));
        }
    });
    // One call per frame and one at the end. The frames share 0.98 of the way, so frame 50 of 100
    // gives 0.49; the rest is left for finishing the file.
    ASSERT_EQ(seen.size(), 101u);
    EXPECT_NEAR(seen[0], 0.0098, 1e-12);
    EXPECT_NEAR(seen[49], 0.49, 1e-12);
    EXPECT_NEAR(seen[99], 0.98, 1e-12);
    EXPECT_EQ(seen[100], 1.0);
    EXPECT_FALSE(early_target);
}

TEST_F(VideoRun, SizesTrimsAndSoundOfTheFixtures) {
    struct Case {
        const char* file;
        std::optional<video_io::Trim> trim;
        int scale;
        int width, height;
        const char* sound;
    };
    // odd.mp4 has to come out with even sides, and rot90.mp4 upright, 360 wide and 640 high. An
    // empty sound text means the source had none to keep.
    const Case cases[] = {
        {"sound.mp4", video_io::Trim{0.0, 1.0}, 2, 1280, 720, "copied"},
        {"odd.mp4", std::nullopt, 1, 640, 360, ""},
        {"rot90.mp4", video_io::Trim{0.0, 1.0}, 1, 360, 640, "copied"},
        {"silent.mp4", video_io::Trim{0.0, 1.0}, 1, 640, 360, ""},
    };
    for (const Case& c : cases) {
        const fs::path target = dir / (std::string(c.file) + ".out.mp4");
        // Enlarging is work enough by itself; rows at scale 1 need the steadying so that the plan
        // is not empty.
        EnhanceSettings s = c.scale > 1 ? video_job(0.0, c.scale) : steady();
        const VideoInfo info = video_io::trimmed(probed(fixture(c.file)), c.trim);
        EXPECT_EQ(enhance_video(info, s, session::ENGINE_CPU, target), c.sound) << c.file;
        const VideoInfo out = probed(target);
        EXPECT_EQ(out.width, c.width) << c.file;
        EXPECT_EQ(out.height, c.height) << c.file;
    }
    const VideoInfo twice = probed(dir / "sound.mp4.out.mp4");
    EXPECT_EQ(twice.frames(), 25);
}

TEST_F(VideoRun, TrimAndTheHardSourcesGiveTheirFrameCounts) {
    const fs::path trimmed_target = dir / "trim.mp4";
    enhance_video(video_io::trimmed(probed(fixture("sound.mp4")), video_io::Trim{3.0, 9.0}), steady(),
                  session::ENGINE_CPU, trimmed_target);
    EXPECT_NEAR(probed(trimmed_target).duration, 6.0, 0.1);
    // One second of each (a trimmed part counts its frames from its own start), the whole of vfr.
    for (const char* name : {"pq.mp4", "hlg.mp4", "interlaced.mkv", "vfr.mp4"}) {
        const bool whole = std::string(name) == "vfr.mp4";
        const VideoInfo info =
            video_io::trimmed(probed(fixture(name)), whole ? std::nullopt : std::optional(video_io::Trim{0.0, 1.0}));
        const fs::path target = dir / (std::string(name) + ".mp4");
        RunStats stats;
        enhance_video(info, steady(), session::ENGINE_CPU, target, {}, nullptr, {}, &stats);
        // Without smooth motion each decoded frame gives one written frame, whatever the source's
        // timing or scan.
        EXPECT_EQ(stats.frames_out, stats.frames_in) << name;
        // Decoding may differ from the listing by up to two frames, but the file written below has
        // to match the listing exactly.
        EXPECT_LE(std::abs(stats.frames_in - info.frames()), 2) << name << " " << stats.frames_in;
        EXPECT_EQ(probed(target).frames(), info.frames()) << name;
    }
}

TEST_F(VideoRun, SmoothMotionDoublesASlowClip) {
    const fs::path slow = dir / "slow.mp4";
    make_clip(slow, 12, 2);
    const VideoInfo info = probed(slow);
    ASSERT_EQ(info.frames(), 24);
    EnhanceSettings s = video_job(0.0);
    s.smooth = true;
    RunStats stats;
    const fs::path target = dir / "smooth.mp4";
    enhance_video(info, s, session::ENGINE_CPU, target, {}, nullptr, {}, &stats);
    EXPECT_EQ(stats.frames_in, 24);
    EXPECT_EQ(stats.frames_out, 48);
    const VideoInfo out = probed(target);
    // Twice the frames at twice the rate: the clip still lasts 2 s, so motion keeps its speed.
    EXPECT_EQ(out.fps, 24.0);
    EXPECT_EQ(out.frames(), 48);
}

TEST_F(VideoRun, AShortSourceFailsAndLeavesTheTargetAsItWas) {
    const fs::path target = dir / "cut_brisora.mp4";
    // Stands for an earlier good result under the same name, which a failed run must leave
    // untouched.
    test::write_file(target, "earlier result");
    try {
        enhance_video(probed(fixture("cut.mp4")), steady(), session::ENGINE_CPU, target);
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("125 of 250 frames"), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::read_file(target), "earlier result");
    EXPECT_TRUE(no_part_files(target));

    // A decoder killed after ten frames (by something other than the reader).
    use_stand_in("if [ \"${@: -1}\" = pipe:1 ]; then\n"
                 "  /usr/bin/ffmpeg \"${@:1:$#-1}\" -frames:v 10 pipe:1\n"
                 "  kill -KILL $$\n"
                 "fi\n"
                 "exec /usr/bin/ffmpeg \"$@\"\n");
    // The script knows the decoder by its last argument, pipe:1. It lets the real FFmpeg write ten
    // frames and then kills itself, so the parent sees a death by signal 9. Other calls go
    // straight on to the real program.
    const fs::path other = dir / "killed.mp4";
    try {
        enhance_video(probed(fixture("sound.mp4")), steady(), session::ENGINE_CPU, other);
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("10 of 250 frames"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(no_part_files(other));
    // Ended processes that were not waited for count too, so this also shows that the failed run
    // collected its children.
    EXPECT_EQ(children_of_this_process(), 0);
}

TEST_F(VideoRun, SoundThatOutlastsThePictureIsKeptWhole) {
    // 3 s of picture, 5 s of sound: the listing says 5 s, so 125 frames are "expected" of 75.
    const fs::path clip = dir / "long_sound.mp4";
    ASSERT_EQ(test::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=160x96:r=25:d=3 -f lavfi -i "
                        "sine=f=440:r=48000:d=5 -c:v libx264 -pix_fmt yuv420p -c:a aac " +
                        test::shell_quote(clip.string())),
              0);
    const VideoInfo info = probed(clip);
    // The listing takes the longer stream, 5 s × 25 = 125 frames, though 3 s × 25 = 75 exist.
    ASSERT_EQ(info.frames(), 125);
    const fs::path target = dir / "long_sound_brisora.mp4";
    RunStats stats;
    EXPECT_EQ(enhance_video(info, steady(), session::ENGINE_CPU, target, {}, nullptr, {}, &stats), "copied");
    // 75 is far below the usual limit, but the decoder ended cleanly and without complaint, so the
    // picture counts as whole.
    EXPECT_EQ(stats.frames_in, 75);
    EXPECT_EQ(stats.frames_out, 75);
    EXPECT_TRUE(no_part_files(target));
    // The sound runs on past the last frame, as in the source.
    EXPECT_NEAR(std::stod(value_of(ffprobe(target, "a:0", "duration"), "duration")), 5.0, 0.1);
    EXPECT_EQ(value_of(ffprobe(target, "v:0", "nb_read_frames"), "nb_read_frames"), "75");
}

TEST_F(VideoRun, AFullDiskIsSaidInTheSystemsWords) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const fs::path target = dir / "sound_brisora.mp4";
    test::write_file(target, "earlier result");
    // The part files FFmpeg writes go to /dev/full, which answers every write with ENOSPC.
    use_stand_in("case \"${@: -1}\" in *.part) exec /usr/bin/ffmpeg \"${@:1:$#-1}\" /dev/full;; esac\n"
                 "exec /usr/bin/ffmpeg \"$@\"\n");
    ::testing::internal::CaptureStderr();
    try {
        enhance_video(video_io::trimmed(probed(fixture("sound.mp4")), video_io::Trim{0.0, 1.0}), steady(),
                      session::ENGINE_CPU, target);
        FAIL() << "no error";
    } catch (const IoError& e) {
        // The system's error number has to travel with the exception, so a caller can tell a full
        // disk from other failures without reading the text.
        EXPECT_EQ(e.errno_value, ENOSPC) << e.what();
        EXPECT_NE(std::string(e.what()).find(std::strerror(ENOSPC)), std::string::npos) << e.what();
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::read_file(target), "earlier result");
    EXPECT_TRUE(no_part_files(target));
    EXPECT_EQ(children_of_this_process(), 0);
}

TEST_F(VideoRun, TwoRunsForOneFreshNameKeepBothResults) {
    // Each run chose the same free name; each must end with a whole file under a name of its own.
    const fs::path target = dir / "sound_brisora.mp4";
    // Different lengths make the results recognisable: 25 frames belong to the first run and 50 to
    // the second.
    const video_io::Trim trims[2] = {{0.0, 1.0}, {0.0, 2.0}};
    fs::path written[2];
    // An exception that leaves a thread's function ends the whole program, so it is kept here and
    // looked at after the join.
    std::exception_ptr failed[2];
    std::thread runs[2];
    // The number i is captured by value. By reference, a thread could see the next round's number
    // and write into the other's slot.
    for (int i = 0; i < 2; ++i)
        runs[i] = std::thread([&, i] {
            try {
                enhance_video(video_io::trimmed(probed(fixture("sound.mp4")), trims[i]), steady(), session::ENGINE_CPU,
                              target, {}, nullptr, {}, nullptr, platform::Naming::Fresh, &written[i]);
            } catch (...) {
                failed[i] = std::current_exception();
            }
        });
    // Joining comes before any look at written and failed, which the threads fill without a lock.
    for (auto& run : runs) run.join();
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(failed[i]) << i;
        EXPECT_EQ(probed(written[i]).frames(), 25 * (i + 1)) << written[i];
    }
    EXPECT_NE(written[0], written[1]);
    // Which run gets the plain name depends on timing, so the test asks just that both names were
    // used.
    for (const fs::path& name : {target, dir / "sound_brisora (2).mp4"})
        EXPECT_TRUE(name == written[0] || name == written[1]) << name;
    EXPECT_TRUE(no_part_files(target));
}

TEST_F(VideoRun, CancelStopsAtOnceAndLeavesNothing) {
    const fs::path target = dir / "sound_brisora.mp4";
    test::write_file(target, "earlier result");
    CancelFlag cancel{false};
    int frames = 0;
    EnhanceSettings s = video_job(0.5);
    s.colorize = true;
    EXPECT_THROW(enhance_video(probed(fixture("sound.mp4")), s, session::ENGINE_CPU, target,
                               [&](double) {
                                   if (++frames == 10) cancel = true;
                               },
                               &cancel),
                 Cancelled);
    // The flag is set inside the tenth call, and no further call may follow, so the run stops
    // before another frame is reported.
    EXPECT_EQ(frames, 10);
    EXPECT_EQ(test::read_file(target), "earlier result");
    EXPECT_TRUE(no_part_files(target));
    EXPECT_EQ(children_of_this_process(), 0);
    // The video's models are no longer kept: building another model drops them.
    EXPECT_EQ(session::loaded().size(), 2u);
    _Runner runner(session::ENGINE_CPU);
    Interpolator(runner).run(grey_frame(8, 8, 0), grey_frame(8, 8, 10), 0.5);
    EXPECT_EQ(session::loaded().size(), 1u);
}

TEST_F(VideoRun, AFailingCardEncoderIsReplacedByTheSoftwareOne) {
    // A stand-in FFmpeg that lists h264_mf, runs it as libx264, and whose card encode of a video
    // stops after 20 frames.
    const fs::path calls = dir / "calls.txt";
    // The script logs its arguments, adds h264_mf to the encoder list and turns a call for it into
    // libx264, dropping -hw_encoding with its value. A card encode into a .video.part file stops
    // after 20 frames with exit code 1; other card encodes run to their end, so the encoder looks
    // usable until the real video starts.
    use_stand_in("echo \"$*\" >> " + test::shell_quote(calls.string()) + "\n"
                     "if [[ \" $* \" == *\" -encoders \"* ]]; then\n"
                     "  echo ' V....D h264_mf              H264 via MediaFoundation (codec h264)'\n"
                     "  exec /usr/bin/ffmpeg \"$@\"\n"
                     "fi\n"
                     "args=(); card=0; skip=0\n"
                     "for a in \"$@\"; do\n"
                     "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
                     "  case $a in\n"
                     "    h264_mf) card=1; args+=(libx264);;\n"
                     "    -hw_encoding) skip=1;;\n"
                     "    100) args+=(high);;\n"
                     "    *) args+=(\"$a\");;\n"
                     "  esac\n"
                     "done\n"
                     "if [ $card = 1 ] && [[ \"${@: -1}\" == *.video.part ]]; then\n"
                     "  /usr/bin/ffmpeg \"${args[@]:0:${#args[@]}-1}\" -frames:v 20 \"${args[@]: -1}\"\n"
                     "  exit 1\n"
                     "fi\n"
                     "exec /usr/bin/ffmpeg \"${args[@]}\"\n");
    // A card without faults, so the failure comes from the encoder and not from the models.
    session::set_backend(session::ENGINE_GPU, std::make_shared<session::FakeCardBackend>());

    const VideoInfo info = video_io::trimmed(probed(fixture("sound.mp4")), video_io::Trim{0.0, 2.0});
    const fs::path target = dir / "retry.mp4";
    std::vector<std::string> steps;
    std::vector<double> progress;
    RunStats stats;
    ::testing::internal::CaptureStderr();
    const std::string sound = enhance_video(
        info, video_job(0.5), session::ENGINE_GPU, target, [&](double f) { progress.push_back(f); }, nullptr,
        [&](const std::string& step) { steps.push_back(step); }, &stats);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "h264_mf failed during sound.mp4; again with libx264"), 1u) << log;
    // The enhancing step is reported again, because the whole video starts over with the other
    // encoder.
    EXPECT_EQ(steps, (std::vector<std::string>{STEP_ENHANCE, STEP_ENHANCE, STEP_FINISH}));
    EXPECT_EQ(stats.encoder, "libx264");
    EXPECT_EQ(sound, "copied");
    // All 50 frames are there, so the 20 from the first attempt neither replace nor lengthen the
    // result.
    EXPECT_EQ(probed(target).frames(), 50);
    // Progress started again from the first frame.
    EXPECT_GE(std::count(progress.begin(), progress.end(), 0.98 / 50), 2);

    // The next video takes the software encoder without another test.
    const std::size_t tests_before = count_of(test::read_file(calls), "brisora_probe_");
    RunStats next;
    enhance_video(video_io::trimmed(info, video_io::Trim{0.0, 0.4}), video_job(0.5), session::ENGINE_GPU,
                  dir / "next.mp4", {}, nullptr, {}, &next);
    EXPECT_EQ(next.encoder, "libx264");
    EXPECT_EQ(count_of(test::read_file(calls), "brisora_probe_"), tests_before);
}

TEST_F(VideoRun, APlanThatCannotRunStartsNothing) {
    const fs::path target = dir / "nothing.mp4";
    try {
        // No noise removal, scale 1 and nothing else switched on leave the plan empty.
        enhance_video(probed(fixture("sound.mp4")), video_job(0.0), session::ENGINE_CPU, target);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "engine.problem.nothing_to_do");
    }
    test::TempDir empty;
    models::set_models_dir(empty.path());
    EnhanceSettings s = video_job(0.5);
    s.colorize = true;
    try {
        enhance_video(probed(fixture("sound.mp4")), s, session::ENGINE_CPU, target);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        // Both missing models are named in one message, in the order the steps would run, so a
        // user does not learn of them one at a time.
        EXPECT_STREQ(e.what(), "engine.problem.no_denoise_model, engine.problem.no_restore_model");
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(no_part_files(target));
}

}  // namespace
}  // namespace brisora::video
