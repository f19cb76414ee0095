// The session table, its drop rules, the card-failure flag and the execution backends.
#include <gtest/gtest.h>

// standard library
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// ours
#include "engine/core.h"
#include "engine/models.h"
#include "engine/session.h"
#include "platform/ort_runtime.h"
#include "support/test_util.h"

namespace brisora::session {
namespace {

using models::MODELS;

/// Passes builds to the processor backend and remembers what it was asked.
class RecordingBackend : public Backend {
public:
    // The same string answers wanted_provider() and goes into the build, so the recorder can stand
    // in for either engine: the fixture uses it for the processor, and two tests install one made
    // with CARD_PROVIDER as the card.
    explicit RecordingBackend(std::string provider) : _provider(std::move(provider)) {}
    std::string wanted_provider() const override { return _provider; }
    SessionPtr build(const BuildRequest& request) override {
        // Recorded before the failure check, so a build that throws is still counted in
        // `requests`.
        requests.push_back(request);
        if (fail) throw RuntimeError("cannot build");
        return build_ort_session(request, {}, {_provider});
    }
    std::vector<BuildRequest> requests;
    bool fail = false;

private:
    std::string _provider;
};

// Gives each test a table without sessions, two backends whose builds can be inspected, and a
// cleared card-failure flag. That state sits behind free functions and outlives a test, so
// whatever a test changes there has to be put back in TearDown().
class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        models::set_models_dir(test::build_dir() / "test_models");
        // A fatal failure in SetUp() makes GoogleTest skip the test body but still run TearDown(),
        // so the cleanup there must also work when the backends were not yet installed.
        ASSERT_EQ(runtime_error(), "");
        release_sessions();
        set_backend(ENGINE_GPU, card);
        set_backend(ENGINE_CPU, cpu);
        // _set_gpu_broken_locked() expects its caller to hold the table lock. The guard comes last
        // and lives to the end of SetUp(), so the calls above run without it held.
        std::lock_guard<std::mutex> guard(_table_lock());
        _set_gpu_broken_locked(false);
    }
    // Undoes what any single test may have set, whether or not that test failed: backends, device
    // number, failure flag, simulated runtime and models directory. A new piece of global state
    // touched by a test needs its reset here.
    void TearDown() override {
        release_sessions();
        set_backend(ENGINE_GPU, nullptr);
        set_backend(ENGINE_CPU, nullptr);
        set_gpu_device(0);
        {
            // The inner block ends the lock before the remaining resets are called.
            std::lock_guard<std::mutex> guard(_table_lock());
            _set_gpu_broken_locked(false);
        }
        _simulate_runtime_absent(std::nullopt);
        models::set_models_dir({});
    }
    const ModelSpec& a = MODELS.at("realesr-general-x4v3");
    const ModelSpec& b = MODELS.at("realesrgan-x4plus");
    // Shared with the backend slot, so a test can still read the counters and set faults while the
    // table uses the same object. GoogleTest makes a new fixture for each test, so the counts
    // start at zero.
    std::shared_ptr<FakeCardBackend> card = std::make_shared<FakeCardBackend>();
    std::shared_ptr<RecordingBackend> cpu = std::make_shared<RecordingBackend>(CPU_PROVIDER);
};

using Pairs = std::set<std::pair<std::string, std::string>>;

TEST_F(Sessions, SameKeyGivesTheSameSessionWithoutABuild) {
    SessionPtr first = get_session(a, ENGINE_GPU);
    SessionPtr second = get_session(a, ENGINE_GPU, 256);
    EXPECT_EQ(first, second);  // no tile means the model's own edge
    EXPECT_EQ(card->builds(), 1);
    // An engine name that is not known means the processor. Whichever operand is evaluated first
    // builds the session and the other finds it, which is why a single request is expected below.
    EXPECT_EQ(get_session(a, "anything else"), get_session(a, ENGINE_CPU));
    EXPECT_EQ(cpu->requests.size(), 1u);
}

TEST_F(Sessions, TheBuildsTimeIsCountedOnlyWhenASessionIsBuilt) {
    // A build that takes a known while: the count grows by at least that, a reuse adds nothing.
    struct SlowBackend : FakeCardBackend {
        // Only the build is slowed. The provider wanted and the session itself come from the fake
        // card, so the result still passes the provider check.
        SessionPtr build(const BuildRequest& request) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return FakeCardBackend::build(request);
        }
    };
    set_backend(ENGINE_GPU, std::make_shared<SlowBackend>());
    const double before = build_seconds();
    get_session(a, ENGINE_GPU);
    const double built = build_seconds();
    // sleep_for() blocks for at least the time asked, so 30 ms is a firm lower bound. No upper
    // bound is tested because a busy machine may take longer.
    EXPECT_GE(built - before, 0.03);
    get_session(a, ENGINE_GPU);
    // Exact equality of doubles is right here: a reuse must add nothing at all, not merely little.
    EXPECT_EQ(build_seconds(), built);
}

TEST_F(Sessions, AnotherModelDropsTheFirstOnBothEnginesUnlessKept) {
    get_session(a, ENGINE_GPU);
    get_session(a, ENGINE_CPU);
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(loaded(), (Pairs{{a.id, "gpu"}, {a.id, "cpu"}}));
    // Asking for b on the processor also removes a's card session: the drop goes by model, not by
    // engine.
    get_session(b, ENGINE_CPU);
    EXPECT_EQ(loaded(), (Pairs{{b.id, "cpu"}}));
    {
        // The scope object must have a name. An unnamed temporary would end at the semicolon and b
        // would lose its protection before the next call.
        auto keep = keeping({b.id});
        get_session(a, ENGINE_CPU);
        EXPECT_EQ(loaded(), (Pairs{{a.id, "cpu"}, {b.id, "cpu"}}));
    }
    EXPECT_EQ(loaded().size(), 2u);  // leaving the scope drops nothing
    get_session(b, ENGINE_GPU);      // b is no longer kept, a is dropped now
    EXPECT_EQ(loaded(), (Pairs{{b.id, "cpu"}, {b.id, "gpu"}}));
}

TEST_F(Sessions, PairsAndEdgesAreDifferentKeysWithTheirOwnDropRules) {
    get_session(a, ENGINE_CPU, 256);
    get_session(a, ENGINE_CPU, 128);  // a new edge keeps the old edge
    get_session(a, ENGINE_GPU, 256);
    // The entries are processor 256, processor 128 and card 256. loaded() reports model and engine
    // without the edge, so the same three show up as two pairs below.
    EXPECT_EQ(table_size(), 3u);
    EXPECT_EQ(loaded(), (Pairs{{a.id, "cpu"}, {a.id, "gpu"}}));  // one pair per engine
    auto keep = keeping({a.id});
    // Tile(256, 256) is not the same key as the edge 256. All three earlier entries go, the card's
    // included, although `a` is being kept: keeping protects a model from other models, not from
    // its own pair.
    get_session(a, ENGINE_CPU, Tile(256, 256));  // a pair drops every other session of the model
    EXPECT_EQ(table_size(), 1u);
    EXPECT_EQ(loaded(), (Pairs{{a.id, "cpu"}}));
    // Stops the test here if nothing was recorded, since back() on an empty vector is undefined.
    ASSERT_FALSE(cpu->requests.empty());
    EXPECT_TRUE(cpu->requests.back().override_dims);
    EXPECT_EQ(cpu->requests.back().height, 256);
}

TEST_F(Sessions, AModelHoldsOneFootprintPerEngineAndTheCardIsAlwaysPlanned) {
    const ModelSpec& hat = MODELS.at("hat-real-x4");
    auto keep = keeping({hat.id});  // kept or not, the other footprint is replaced
    const SessionPtr lean = get_session(hat, ENGINE_CPU, {}, Footprint::LEAN);
    ASSERT_EQ(cpu->requests.size(), 1u);
    EXPECT_EQ(cpu->requests.back().footprint, Footprint::LEAN);
    EXPECT_EQ(get_session(hat, ENGINE_CPU, {}, Footprint::LEAN), lean);
    get_session(hat, ENGINE_GPU, {}, Footprint::LEAN);
    // On the card the footprint asked makes no difference: both calls find the planned session
    // that the lean request above produced, so the build count stays at one.
    EXPECT_EQ(get_session(hat, ENGINE_GPU), get_session(hat, ENGINE_GPU, {}, Footprint::LEAN));
    EXPECT_EQ(card->builds(), 1);
    using Prints = std::vector<Footprint>;
    EXPECT_EQ(loaded_footprints(hat.id, ENGINE_GPU), Prints{Footprint::PLANNED});
    EXPECT_EQ(loaded_footprints(hat.id, ENGINE_CPU), Prints{Footprint::LEAN});  // the card drops no processor copy

    const SessionPtr planned = get_session(hat, ENGINE_CPU);
    // `lean` still holds the replaced session, so the new one cannot have been given its address
    // and the two pointers differ for a real reason.
    EXPECT_NE(planned, lean);
    EXPECT_EQ(cpu->requests.back().footprint, Footprint::PLANNED);
    EXPECT_EQ(loaded_footprints(hat.id, ENGINE_CPU), Prints{Footprint::PLANNED});
    get_session(hat, ENGINE_CPU, {}, Footprint::LEAN);
    EXPECT_EQ(loaded_footprints(hat.id, ENGINE_CPU), Prints{Footprint::LEAN});
    EXPECT_EQ(loaded_footprints(hat.id, ENGINE_GPU), Prints{Footprint::PLANNED});
    // One build each for lean, planned and lean again. Going back to a footprint that was replaced
    // costs a new build.
    EXPECT_EQ(cpu->requests.size(), 3u);
    // A new session built without the table gets the footprint asked, the card's planned.
    new_session(hat, ENGINE_CPU, {}, Footprint::LEAN);
    EXPECT_EQ(cpu->requests.back().footprint, Footprint::LEAN);
}

TEST_F(Sessions, ALeanSessionGivesThePlannedValuesBitForBit) {
    // The 12 MB output is mapped on its own, the 0.8 MB input comes from the heap; several runs,
    // so freed blocks are handed out again.
    const ModelSpec& hat = MODELS.at("hat-real-x4");
    std::vector<float> pixels(3 * 256 * 256);
    // Repeatable values within 0..1: i = 0 gives 0, i = 1 gives 919 / 999 and i = 2 gives 838 /
    // 999. As 7919 and 1000 share no factor, each stretch of 1000 pixels holds every step once.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = float((i * 7919) % 1000) / 999.0f;
    const Tensor input = Tensor::view(pixels.data(), {1, 3, 256, 256});
    // The session is a temporary that is let go at the end of this statement, yet its output is
    // read in each round below.
    const std::vector<Tensor> planned = new_session(hat, ENGINE_CPU)->run({{"input", input}}, {"output"});
    ASSERT_EQ(planned.size(), 1u);
    ASSERT_EQ(planned[0].size(), std::size_t(3) * 1024 * 1024);
    SessionPtr lean = new_session(hat, ENGINE_CPU, {}, Footprint::LEAN);
    for (int run = 0; run < 3; ++run) {
        const std::vector<Tensor> out = lean->run({{"input", input}}, {"output"});
        ASSERT_EQ(out.size(), 1u);
        // Checked before the memcmp, which takes its length from the planned output and would
        // otherwise read past a smaller one.
        ASSERT_EQ(out[0].shape(), planned[0].shape());
        // Compares bytes, which is stricter than comparing floats: 0.0 and -0.0 would count as
        // different. size() counts elements, hence the factor sizeof(float).
        EXPECT_EQ(std::memcmp(out[0].data(), planned[0].data(), planned[0].size() * sizeof(float)), 0) << run;
    }
    lean.reset();  // its last output outlives it
}

/// Runs `session` on a fixed `edge` × `edge` picture; the blocks mapped afresh in the run go to `fresh`.
Tensor run_counting(Session& session, int edge, std::size_t& fresh) {
    std::vector<float> pixels(std::size_t(3) * edge * edge);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = float((i * 7919) % 1000) / 999.0f;
    // The counter keeps growing across runs, so only the difference around run() belongs to this
    // one.
    const std::size_t before = _fresh_mappings();
    std::vector<Tensor> out = session.run({{"input", Tensor::view(pixels.data(), {1, 3, edge, edge})}}, {"output"});
    fresh = _fresh_mappings() - before;
    // at() throws if the run gave no output, where an index would be undefined.
    return out.at(0);
}

TEST_F(Sessions, APlannedEnlargerReusesItsRunsBlockUntilTheTableDropsIt) {
    // The real fast 2x network: its plan at a 128 window is a block of several megabytes.
    models::set_models_dir(test::build_dir() / "models");
    const ModelSpec& half = MODELS.at("realesr-general-x4v3-half");
    // The skip returns from the test, but TearDown() still runs and resets the models directory
    // set above.
    if (!std::filesystem::exists(half.path())) GTEST_SKIP() << "no model files: run tools/setup.sh";
    constexpr int EDGE = 128;
    // Each way the table lets a session go must give its kept mapping back, even while a caller
    // still holds the session.
    const std::vector<std::pair<std::string, std::function<void()>>> drops = {
        {"cleared", [] { release_sessions(); }},
        {"another model", [this] { get_session(b, ENGINE_CPU, 64); }},
        {"the other footprint", [&] { get_session(half, ENGINE_CPU, EDGE, Footprint::LEAN); }},
        {"another backend", [] { set_backend(ENGINE_CPU, nullptr); }},
        {"a job's end", [] { give_back_kept_blocks(); }},
    };
    // Declared outside the loop because the lean session is compared with the last round's picture
    // after it.
    Tensor planned_out;
    for (const auto& [name, drop] : drops) {
        SCOPED_TRACE(name);
        release_sessions();
        // Needed in every round, as one of the drops takes this backend away. Without it the next
        // round would build elsewhere and the last recorded request would be an old one.
        set_backend(ENGINE_CPU, cpu);
        ASSERT_EQ(_kept_bytes(), 0u);
        SessionPtr planned = get_session(half, ENGINE_CPU, EDGE);
        ASSERT_TRUE(keeps_run_block(cpu->requests.back()));
        // The first run traces the tensors one by one; the plan is used from the second on.
        std::size_t fresh = 0;
        planned_out = run_counting(*planned, EDGE, fresh);
        // Overwrites the count of the tracing run, so the check below sees the second run only.
        // The rounds after it must then map nothing.
        run_counting(*planned, EDGE, fresh);
        // The runtime's plan goes through our allocator: its block was mapped, then kept.
        EXPECT_GE(fresh, 1u);
        EXPECT_GE(_kept_bytes(), LEAN_MAPPED_BYTES);
        for (int run = 0; run < 2; ++run) {
            const Tensor next = run_counting(*planned, EDGE, fresh);
            EXPECT_EQ(fresh, 0u) << run;
            ASSERT_EQ(next.shape(), planned_out.shape());
            EXPECT_EQ(std::memcmp(next.data(), planned_out.data(), next.size() * sizeof(float)), 0) << run;
        }
        drop();
        // `planned` is still alive, so the bytes can only have been returned by the drop and not
        // by the session's destruction.
        EXPECT_EQ(_kept_bytes(), 0u);
        EXPECT_NE(planned, nullptr);  // still held here
    }
    // A lean session gives every block back when it is freed, and gives the same picture.
    SessionPtr lean = get_session(half, ENGINE_CPU, EDGE, Footprint::LEAN);
    std::size_t fresh = 0;
    const Tensor lean_out = run_counting(*lean, EDGE, fresh);
    // The lean run maps at least two blocks of its own, where the settled planned runs above
    // mapped none.
    EXPECT_GE(fresh, 2u);
    EXPECT_EQ(_kept_bytes(), 0u);
    EXPECT_EQ(std::memcmp(lean_out.data(), planned_out.data(), lean_out.size() * sizeof(float)), 0);
}

TEST_F(Sessions, OnlyPlannedFreeSizeEnlargersOnTheProcessorKeepABlock) {
    get_session(a, ENGINE_CPU, 256, Footprint::LEAN);
    EXPECT_FALSE(keeps_run_block(cpu->requests.back()));
    get_session(MODELS.at("hat-real-x4"), ENGINE_CPU);
    EXPECT_FALSE(keeps_run_block(cpu->requests.back()));  // a fixed-shape file
    get_session(MODELS.at("scunet-real-gan"), ENGINE_CPU, 256);
    EXPECT_FALSE(keeps_run_block(cpu->requests.back()));  // not an enlarger
    get_session(b, ENGINE_CPU, 64);
    EXPECT_TRUE(keeps_run_block(cpu->requests.back()));
    // The card's requests are planned but never the processor's allocator.
    auto recorder = std::make_shared<RecordingBackend>(CARD_PROVIDER);
    set_backend(ENGINE_GPU, recorder);
    get_session(b, ENGINE_GPU, 64);
    EXPECT_FALSE(keeps_run_block(recorder->requests.back()));
}

TEST_F(Sessions, FreeDimensionsAreFixedOnlyForModelsThatAreNotFixedShape) {
    const ModelSpec& hat = MODELS.at("hat-real-x4");
    get_session(hat, ENGINE_CPU, 128);
    EXPECT_FALSE(cpu->requests.back().override_dims);
    get_session(b, ENGINE_CPU, Tile(64, 96));
    EXPECT_TRUE(cpu->requests.back().override_dims);
    EXPECT_EQ(cpu->requests.back().height, 64);
    // Sides of different length show a swap: a Tile takes the height first, then the width.
    EXPECT_EQ(cpu->requests.back().width, 96);
    EXPECT_EQ(cpu->requests.back().file, b.path());
}

TEST_F(Sessions, AFreeSizeModelAskedWithoutASizeIsRefusedBeforeAnythingIsDropped) {
    get_session(a, ENGINE_CPU);
    const ModelSpec& rife = MODELS.at("rife");
    EXPECT_THROW(get_session(rife, ENGINE_CPU), ValueError);
    // A size of 0 counts as no size and does not stand for some default edge.
    EXPECT_THROW(get_session(rife, ENGINE_CPU, 0), ValueError);
    EXPECT_THROW(new_session(rife, ENGINE_CPU), ValueError);
    // `a` is still loaded after three refusals, so the size is checked before other models are
    // dropped.
    EXPECT_EQ(table_size(), 1u);
    EXPECT_NE(get_session(rife, ENGINE_CPU, Tile(64, 64)), nullptr);
}

TEST_F(Sessions, AFailedBuildLeavesNeitherTheDroppedSessionsNorANewEntry) {
    get_session(a, ENGINE_CPU);
    cpu->fail = true;
    EXPECT_THROW(get_session(b, ENGINE_CPU), RuntimeError);
    // `a` was dropped before b's build began, and the build then threw before b was entered. A
    // caller that catches this error must expect to load its earlier model again.
    EXPECT_EQ(table_size(), 0u);
}

TEST_F(Sessions, AMissingModelFileIsTheRuntimesError) {
    ModelSpec ghost = a;
    // With an id of its own the copy cannot be answered by a session of `a`.
    ghost.id = "ghost";
    ghost.file = "ghost.onnx";
    try {
        get_session(ghost, ENGINE_CPU);
        // FAIL() records the failure and returns from the test. Without it, a call that does not
        // throw would pass unnoticed.
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("ghost.onnx"), std::string::npos) << e.what();
    }
}

TEST_F(Sessions, KeepingScopesNestAndRestoreOnAnError) {
    const ModelSpec& c = MODELS.at("hat-real-x4");
    {
        auto outer = keeping({a.id});
        try {
            auto inner = keeping({b.id});
            get_session(a, ENGINE_CPU);
            // `a` survives this call only because the inner scope adds to the outer one. If it
            // replaced the outer list, `a` would be dropped here and missing from the check after
            // the catch.
            get_session(b, ENGINE_CPU);
            // Unwinding destroys `inner` before the handler is entered, so its list is already
            // gone when c is asked for.
            throw std::runtime_error("leave");
        } catch (const std::runtime_error&) {
        }
        get_session(c, ENGINE_CPU);  // b is no longer kept, a still is
        EXPECT_EQ(loaded(), (Pairs{{a.id, "cpu"}, {c.id, "cpu"}}));
    }
    get_session(b, ENGINE_CPU);
    EXPECT_EQ(loaded(), (Pairs{{b.id, "cpu"}}));
}

TEST_F(Sessions, ACardFailureDropsCardSessionsOnly) {
    get_session(a, ENGINE_GPU);
    get_session(a, ENGINE_CPU);
    EXPECT_FALSE(gpu_broken());
    note_gpu_failed();
    EXPECT_TRUE(gpu_broken());
    EXPECT_EQ(loaded(), (Pairs{{a.id, "cpu"}}));
}

TEST_F(Sessions, CardSessionsUseTheDeviceOfTheTimeAndTheCardFile) {
    auto recorder = std::make_shared<RecordingBackend>(CARD_PROVIDER);
    set_backend(ENGINE_GPU, recorder);
    const ModelSpec& half = MODELS.at("realesr-general-x4v3-half");
    get_session(half, ENGINE_GPU);
    set_gpu_device(2);
    // Another edge forces a second build, which must pick up the device number set just before.
    // The first session was built with device 0.
    get_session(half, ENGINE_GPU, 64);
    ASSERT_EQ(recorder->requests.size(), 2u);
    EXPECT_EQ(recorder->requests[0].gpu_device, 0);
    EXPECT_EQ(recorder->requests[1].gpu_device, 2);
    EXPECT_EQ(recorder->requests[0].file, half.gpu_path());
    // Keeps the check above meaningful: with equal paths it could not tell the card's file from
    // the processor's.
    EXPECT_NE(half.gpu_path(), half.path());
}

TEST_F(Sessions, ReleasedSessionsKeepWorkingForTheirHolders) {
    SessionPtr held = get_session(a, ENGINE_CPU, 8);
    release_sessions();
    EXPECT_EQ(table_size(), 0u);
    std::vector<float> pixels(3 * 8 * 8, 0.25f);
    auto out = held->run({{"input", Tensor::view(pixels.data(), {1, 3, 8, 8})}}, {"output"});
    ASSERT_EQ(out.size(), 1u);
    // The model enlarges four times, so 8 × 8 becomes 32 × 32.
    EXPECT_EQ(out[0].shape(), (std::vector<std::int64_t>{1, 3, 32, 32}));
    EXPECT_FLOAT_EQ(out[0].data()[100], 0.25f);
    // The table was emptied, so this is a new build. As `held` is still alive, the new session
    // cannot share its address.
    EXPECT_NE(get_session(a, ENGINE_CPU, 8), held);
}

TEST_F(Sessions, ASessionOnTheWrongProviderIsRefused) {
    FakeCardBackend::Faults faults;
    // Sets what the fake session reports as its providers. The build itself succeeds, and the
    // refusal comes from comparing this list with the provider wanted.
    faults.providers = {CPU_PROVIDER};
    card->set_faults(faults);
    try {
        get_session(a, ENGINE_GPU);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "WebGpuExecutionProvider did not start (got ['CPUExecutionProvider'])");
    }
    EXPECT_EQ(table_size(), 0u);
}

TEST_F(Sessions, TheRealCardBackendFailsHereAsACardThatDidNotStart) {
    // This machine has no hardware adapter: the card's provider either refuses to start
    // (the runtime's own error) or the session lands on the processor and is refused.
    set_backend(ENGINE_GPU, nullptr);
    // Loaded first so that the last check can show that a failed card build leaves the processor's
    // session of the same model in place.
    get_session(a, ENGINE_CPU);
    try {
        get_session(a, ENGINE_GPU);
        FAIL() << "no error";
    } catch (const EngineUnavailable& e) {
        // Handlers are tried in order, and this one stands first so that a card that did not start
        // is not mistaken for a runtime that is absent.
        FAIL() << e.what();
    } catch (const RuntimeError& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    EXPECT_EQ(loaded(), (Pairs{{a.id, "cpu"}}));
}

TEST_F(Sessions, AnAbsentRuntimeIsEngineUnavailableWithItsReason) {
    _simulate_runtime_absent("libonnxruntime.so.1: cannot open shared object file");
    try {
        get_session(a, ENGINE_CPU);
        FAIL() << "no error";
    } catch (const EngineUnavailable& e) {
        EXPECT_STREQ(e.what(), "libonnxruntime.so.1: cannot open shared object file");
    }
    _simulate_runtime_absent("");
    try {
        // new_session() meets the same check as get_session(), and for the card as well as for the
        // processor.
        new_session(a, ENGINE_GPU);
        FAIL() << "no error";
    } catch (const EngineUnavailable& e) {
        EXPECT_STREQ(e.what(), "onnxruntime missing");
    }
}

TEST(Runtime, TheLoadersOwnTextExplainsALibraryThatCannotBeOpened) {
    test::TempDir dir;
    std::string missing = ort::try_open(dir / "libonnxruntime.so.1");
    EXPECT_NE(missing.find("No such file"), std::string::npos) << missing;
    test::write_file(dir / "broken.so", "not a library");
    // This file exists but is no library. The loader's wording for that varies, so only the
    // presence of a text is tested.
    EXPECT_FALSE(ort::try_open(dir / "broken.so").empty());
    EXPECT_EQ(ort::try_open(test::build_dir() / "lib" / "libonnxruntime.so.1"), "");
    auto providers = ort::available_providers();
    EXPECT_NE(std::find(providers.begin(), providers.end(), CPU_PROVIDER), providers.end());
}

TEST_F(Sessions, TheFakeCardFailsOnCue) {
    FakeCardBackend::Faults faults;
    faults.throw_from_run = 2;
    faults.drift = 0.5f;
    card->set_faults(faults);
    SessionPtr s = get_session(a, ENGINE_GPU, 4);
    std::vector<float> pixels(3 * 4 * 4, 0.25f);
    auto run = [&] { return s->run({{"input", Tensor::view(pixels.data(), {1, 3, 4, 4})}}, {"output"}); };
    // First run: 0.25 from the picture plus the drift of 0.5 gives 0.75.
    EXPECT_FLOAT_EQ(run()[0].data()[0], 0.75f);
    // The second run reaches throw_from_run. It still counts as a run, so the next one is the
    // third.
    EXPECT_THROW(run(), RuntimeError);
    faults = {};
    faults.nonfinite_from_run = 3;
    // New faults reach a session that is already built: `s` is not asked for again, and its third
    // run follows them.
    card->set_faults(faults);
    auto out = run()[0];
    std::size_t bad = 0;
    for (std::size_t i = 0; i < out.size(); ++i) bad += !std::isfinite(out.data()[i]);
    EXPECT_EQ(bad, 1u);
    EXPECT_EQ(card->runs(), 3);
    faults = {};
    faults.fail_build = true;
    card->set_faults(faults);
    // Edge 8 is a new key and so needs a build. Edge 4 would be answered by the session that
    // already exists.
    EXPECT_THROW(get_session(a, ENGINE_GPU, 8), RuntimeError);
    // The failed build is counted too.
    EXPECT_EQ(card->builds(), 2);
}

// ---- the processor's 8-bit files ------------------------------------------------

class EightBitFiles : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        // Works on copies, so the 8-bit file added by the test does not end up among the shared
        // test models.
        for (const ModelSpec* spec : {&a, &lama})
            std::filesystem::copy_file(test::build_dir() / "test_models" / spec->file, dir / spec->file);
        // Must follow the base SetUp(), which points the models directory at the shared folder.
        models::set_models_dir(dir.path());
    }
    void TearDown() override {
        // The switch is global and would otherwise change which file later tests load.
        _force_int8(false);
        Sessions::TearDown();
    }
    const ModelSpec& lama = MODELS.at("lama");
    // A member is destroyed after TearDown(), so the models directory has already been pointed
    // elsewhere when this folder goes.
    test::TempDir dir;
};

TEST_F(EightBitFiles, TheProcessorLoadsTheEightBitCopyOnlyWhenAskedAndThere) {
    ASSERT_FALSE(a.int8_file.empty());
    EXPECT_EQ(processor_file(a), a.path());  // not asked: the float file even with no copy
    _force_int8(true);
    EXPECT_EQ(processor_file(a), a.path());  // no copy yet: the float file, never an error
    // The float file under the 8-bit name is enough: the test is about which path is chosen, and
    // the file still has to load.
    std::filesystem::copy_file(a.path(), a.int8_path());
    EXPECT_EQ(processor_file(a), a.int8_path());
    EXPECT_EQ(processor_file(lama), lama.path());  // a model without a copy
    get_session(a, ENGINE_CPU, 8);
    get_session(a, ENGINE_GPU, 8);  // the card never takes the 8-bit file
    _force_int8(false);
    EXPECT_EQ(processor_file(a), a.path());
    // Without this the next call could be answered by the session built from the 8-bit file, since
    // model, engine and edge are the same.
    release_sessions();
    get_session(a, ENGINE_CPU, 8);
    // The card's build went to the other backend, so the two processor builds stand side by side:
    // the first with the switch on, the second with it off.
    ASSERT_EQ(cpu->requests.size(), 2u);
    EXPECT_EQ(cpu->requests[0].file, a.int8_path());
    EXPECT_EQ(cpu->requests[1].file, a.path());
}

}  // namespace
}  // namespace brisora::session
