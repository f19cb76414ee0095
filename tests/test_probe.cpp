// The engine probe: its decision table, the self-test against the processor, the cache and its resets.
#include <cmath>

#include <gtest/gtest.h>

#include "engine/core.h"

#include "engine/session.h"
#include "support/test_util.h"

using namespace brisora;
using session::EngineInfo;

namespace {

// Builds one set of faults for the fake card. A run number of 0 leaves that fault off and 1 makes
// it start with the first run, so a test names only the faults it wants.
session::FakeCardBackend::Faults faults_of(float drift, int nonfinite_from = 0, float nonfinite_value = 0.0f,
                                           bool fail_build = false, int throw_from = 0) {
    session::FakeCardBackend::Faults f;
    f.drift = drift;
    f.nonfinite_from_run = nonfinite_from;
    f.nonfinite_value = nonfinite_value;
    f.fail_build = fail_build;
    f.throw_from_run = throw_from;
    return f;
}

// The index is 1 and not the default 0, so a test can tell from gpu_device() whether the probe
// switched to the card or put the old device back.
const gpu::CardChoice CARD{1, "Test Card"};

// The probe works on process-wide state: the models folder, the card choice, the backend, the
// cached answers and the device number. Each test therefore starts from a known setting of all of
// these and puts them back at the end.
class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        models::set_models_dir(test::build_dir() / "test_models");
        session::_set_card_choice_for_tests([] { return std::optional<gpu::CardChoice>(CARD); });
        // The fixture keeps its own reference to the backend it registers, so a test can change
        // the faults and read the build count while the session uses the same object.
        fake = std::make_shared<session::FakeCardBackend>();
        session::set_backend("gpu", fake);
        // Drops the answer an earlier test may have left in the cache. Without it the probe would
        // return that answer and never touch the new fake.
        session::reset_gpu();
        session::set_gpu_device(0);
    }
    void TearDown() override {
        session::_set_card_choice_for_tests(nullptr);
        session::_simulate_runtime_absent(std::nullopt);
        session::set_backend("gpu", nullptr);
        session::reset_gpu();
        session::release_sessions();
        session::set_gpu_device(0);
        models::set_models_dir({});
    }
    void with_faults(const session::FakeCardBackend::Faults& faults) { fake->set_faults(faults); }
    // The probe's answer and what it wrote to the log.
    EngineInfo probe_logged(bool use_gpu, std::string* log) {
        ::testing::internal::CaptureStderr();
        EngineInfo info = session::probe(use_gpu);
        *log = ::testing::internal::GetCapturedStderr();
        return info;
    }
    std::shared_ptr<session::FakeCardBackend> fake;
};

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(ProbeTest, NoCardAnswersTheProcessorAndLogsOnce) {
    // Replaces the choice made in SetUp with one that finds no card.
    session::_set_card_choice_for_tests([] { return std::optional<gpu::CardChoice>(); });
    std::string log;
    EXPECT_EQ(probe_logged(true, &log), (EngineInfo{"cpu", "processor", "engine.note.no_card", false}));
    EXPECT_EQ(count(log, "engine: cpu (processor) - engine.note.no_card"), 1) << log;
    EXPECT_EQ(probe_logged(true, &log).note, "engine.note.no_card");
    // The second answer comes from the cache, so it must bring the same note without writing
    // another engine line.
    EXPECT_EQ(count(log, "engine:"), 0);
}

TEST_F(ProbeTest, ThisMachinesOwnCardChoiceGivesAnAnswerWithoutCrashing) {
    // Removes both test doubles, so the outcome depends on the machine. Only a processor answer is
    // checked further, since no card name can be expected here.
    session::_set_card_choice_for_tests(nullptr);
    session::set_backend("gpu", nullptr);
    const EngineInfo info = session::probe(true);
    // Without a hardware adapter the card is never chosen; with one it must have passed the self-test.
    if (info.engine == "cpu") {
        EXPECT_TRUE(info.note == "engine.note.no_card" || info.note == "engine.note.card_did_not_start") << info.note;
    }
}

// The device number must change only when the card passes. A drift of 0.0019 is within the
// tolerance of 0.002 and leaves device 1, while each failure leaves device 0. Wrong results and
// exceptions lead to different notes.
TEST_F(ProbeTest, SelfTestDecidesByDriftAndRestoresTheDevice) {
    const struct {
        const char* name;
        session::FakeCardBackend::Faults faults;
        EngineInfo expected;
        int device_after;
    } cases[] = {
        {"small drift passes", faults_of(0.0019f), {"gpu", "Test Card", "", false}, 1},
        {"drift too large", faults_of(0.0021f), {"cpu", "processor", "engine.note.card_differs", true}, 0},
        {"not a number", faults_of(0, 1), {"cpu", "processor", "engine.note.card_differs", true}, 0},
        {"infinite", faults_of(0, 1, INFINITY),
         {"cpu", "processor", "engine.note.card_differs", true}, 0},
        {"build throws", faults_of(0, 0, 0, true), {"cpu", "processor", "engine.note.card_did_not_start", true}, 0},
        {"run throws", faults_of(0, 0, 0, false, 1), {"cpu", "processor", "engine.note.card_did_not_start", true}, 0},
    };
    for (const auto& c : cases) {
        // The answer is cached, so each row needs a reset or it would see the answer of the row
        // before. The device goes back to 0 because the passing row leaves it at 1.
        session::reset_gpu();
        session::set_gpu_device(0);
        with_faults(c.faults);
        EXPECT_EQ(session::probe(true), c.expected) << c.name;
        EXPECT_EQ(session::gpu_device(), c.device_after) << c.name;
    }
    // The self-test's sessions never enter the table.
    EXPECT_EQ(session::table_size(), 0u);
}

TEST_F(ProbeTest, ToleranceIsInclusive) {
    EXPECT_TRUE(session::_drift_ok(0.002));
    // nextafter gives the smallest double above 0.002, so this pins the limit to the last bit.
    EXPECT_FALSE(session::_drift_ok(std::nextafter(0.002, 1.0)));
    EXPECT_FALSE(session::_drift_ok(NAN));
    EXPECT_FALSE(session::_drift_ok(INFINITY));
}

TEST_F(ProbeTest, CardFailureDuringWorkAndReset) {
    ASSERT_EQ(session::probe(true).engine, "gpu");
    ASSERT_EQ(session::probe(false), (EngineInfo{"cpu", "processor", "", false}));
    // The build count is the witness for a self-test: if it has not moved, the answer came from
    // the cache.
    const int builds = fake->builds();
    session::note_gpu_failed();
    // A failure during work replaces the cached card answer without testing again, and the answer
    // for probe(false) stays as it was.
    EXPECT_EQ(session::probe(true), (EngineInfo{"cpu", "processor", "engine.note.gpu_failed_during", true}));
    EXPECT_EQ(session::probe(false), (EngineInfo{"cpu", "processor", "", false}));
    EXPECT_EQ(fake->builds(), builds);

    session::reset_gpu();
    EXPECT_FALSE(session::gpu_broken());
    EXPECT_EQ(session::probe(true).engine, "gpu");
    // Only the reset allows a second self-test, which shows as additional builds.
    EXPECT_GT(fake->builds(), builds);
}

// When the self-test has already rejected the card, a later failure report must not overwrite the
// more precise reason with engine.note.gpu_failed_during.
TEST_F(ProbeTest, CachedProcessorAnswerSurvivesACardFailure) {
    with_faults(faults_of(0.5f));
    ASSERT_EQ(session::probe(true).note, "engine.note.card_differs");
    const int builds = fake->builds();
    session::note_gpu_failed();
    EXPECT_EQ(session::probe(true).note, "engine.note.card_differs");
    EXPECT_EQ(fake->builds(), builds);
}

// Walks through the exits in the order the probe takes them: runtime, card, model. The missing
// runtime is reported even when no card was asked for.
TEST_F(ProbeTest, StepsBeforeTheSelfTest) {
    session::_simulate_runtime_absent("no library");
    EXPECT_EQ(session::probe(false), (EngineInfo{"cpu", "processor", "engine.note.no_runtime", true}));
    session::_simulate_runtime_absent(std::nullopt);
    session::reset_gpu();

    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void. An exception from the card search counts as no card; the log line is what
    // sets the two apart.
    session::_set_card_choice_for_tests([]() -> std::optional<gpu::CardChoice> { throw RuntimeError("no loader"); });
    std::string log;
    EXPECT_EQ(probe_logged(true, &log), (EngineInfo{"cpu", "processor", "engine.note.no_card", false}));
    EXPECT_NE(log.find("graphics card enumeration failed"), std::string::npos) << log;
    session::reset_gpu();

    // The runtime and the card are in order again, so the empty models folder is the first thing
    // that can stop the probe.
    test::TempDir empty;
    models::set_models_dir(empty.path());
    session::_set_card_choice_for_tests([] { return std::optional<gpu::CardChoice>(CARD); });
    EXPECT_EQ(session::probe(true), (EngineInfo{"cpu", "processor", "engine.note.no_model", true}));
}

TEST(ProbeTile, IsSeededAndInRange) {
    const auto a = session::_test_tile();
    const auto b = session::_test_tile();
    ASSERT_EQ(a.shape(), (std::vector<std::int64_t>{1, 3, 64, 64}));
    bool noisy = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a.data()[i], b.data()[i]);
        EXPECT_GE(a.data()[i], 0.0f);
        EXPECT_LE(a.data()[i], 1.0f);
        // A tile made only of zeros and ones would also meet the range checks, so at least one
        // value in between is required.
        noisy |= a.data()[i] != 0.0f && a.data()[i] != 1.0f;
    }
    EXPECT_TRUE(noisy);
}
