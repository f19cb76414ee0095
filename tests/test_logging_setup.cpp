// The diagnostics log: line format, folder choice, rotation, fail-safe set-up, crash log.
#include <csignal>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "foundation/logging_setup.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using namespace brisora;
using brisora::test::TempDir;

namespace {

// Gives a test its own LOCALAPPDATA folder and a fresh logger. Both the logger's state and the
// environment belong to the whole process, so they are set before the test body and undone after
// it.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::_reset_for_tests();
        ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    }
    void TearDown() override {
        // gtest calls TearDown before the fixture's members are destroyed, so the logger is reset
        // while `dir` still exists.
        logging::_reset_for_tests();
        ::unsetenv("LOCALAPPDATA");
    }
    fs::path log_path() const { return dir.path() / "Brisora" / "brisora.log"; }
    TempDir dir;
};

}  // namespace

TEST(LogFormat, LevelIsPaddedToSevenCharacters) {
    // One space follows the padded level, so INFO gets three spaces of padding plus that one.
    // CRITICAL has eight letters: it overruns the column by one and is not cut.
    const struct { logging::Level level; const char* padded; } cases[] = {
        {logging::Level::Info, "INFO    engine.tiling: hello"},
        {logging::Level::Warning, "WARNING engine.tiling: hello"},
        {logging::Level::Error, "ERROR   engine.tiling: hello"},
        {logging::Level::Critical, "CRITICAL engine.tiling: hello"},
    };
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    for (const auto& c : cases) {
        const std::string line = logging::format_record(c.level, "engine.tiling", "hello");
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        // The stamp is 10 characters of date, a space, 8 of time and a space, so the rest of the
        // line starts at index 20.
        EXPECT_EQ(line.substr(20), c.padded);
    }
}

TEST_F(LoggingTest, FolderFollowsLocalAppDataAndFallsBackWhenEmpty) {
    EXPECT_EQ(logging::log_dir(), dir.path() / "Brisora");
    ::setenv("LOCALAPPDATA", "", 1);
    ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
    // An empty LOCALAPPDATA counts as unset, which passes the choice on to XDG_STATE_HOME and,
    // without that, to .local/state under HOME.
    EXPECT_EQ(logging::log_dir(), dir.path() / "state" / "Brisora");
    ::unsetenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(logging::log_dir(), fs::path(home) / ".local" / "state" / "Brisora");
}

TEST_F(LoggingTest, WritesOneLinePerRecordEvenAfterASecondSetUp) {
    auto first = logging::setup_logging();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, log_path());
    EXPECT_EQ(logging::setup_logging(), first);
    logging::Logger("engine.tiling").info("tile %d of %d", 3, 12);
    logging::Logger("engine.tiling").debug("not at INFO");
    // The logger is still set up here, so the record must have reached the file by the time info()
    // returned.
    const std::string text = brisora::test::read_file(log_path());
    // The expected tail is 36 bytes with its newline. After a 20-byte stamp it is found at 20, so
    // the file must end at 56; a record written twice would make it longer.
    EXPECT_EQ(text.size(), text.find("INFO    engine.tiling: tile 3 of 12\n") + 36);
    EXPECT_EQ(text.find("not at INFO"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(LoggingTest, RotatesWhenTheRecordWouldReachTheLimitAndKeepsThreeCopies) {
    fs::create_directories(log_path().parent_path());
    // The newline counts toward the limit. The stamp has a fixed width, so this length, 33 bytes,
    // also holds for the record logged later at another time.
    const std::string record = logging::format_record(logging::Level::Info, "t", "x") + "\n";
    // One byte short of the limit with the record: no rotation.
    brisora::test::write_file(log_path(), std::string(logging::MAX_BYTES - record.size() - 1, 'a'));
    ASSERT_TRUE(logging::setup_logging());
    logging::Logger("t").info("x");
    EXPECT_FALSE(fs::exists(log_path().string() + ".1"));
    // Set-up must append to an existing file: (MAX_BYTES - 33 - 1) + 33 = MAX_BYTES - 1.
    // Truncating it would leave 33 bytes.
    EXPECT_EQ(fs::file_size(log_path()), std::uintmax_t(logging::MAX_BYTES - 1));

    // Exactly reaching the limit rotates first; the record opens the new file.
    logging::_reset_for_tests();
    brisora::test::write_file(log_path(), std::string(logging::MAX_BYTES - record.size(), 'b'));
    fs::remove(log_path().string() + ".1");
    ASSERT_TRUE(logging::setup_logging());
    logging::Logger("t").info("x");
    ASSERT_TRUE(fs::exists(log_path().string() + ".1"));
    // The two stamps may differ, so both are skipped. Comparing the whole remainder also shows
    // that the new file holds nothing but this record.
    EXPECT_EQ(brisora::test::read_file(log_path()).substr(20), record.substr(20));

    // Four more rotations: exactly .1 .2 .3 remain.
    const std::string big(600'000, 'z');
    // A copy moves from .1 to .2 to .3 and is then dropped, so three further rotations are enough
    // to push out the file of b's.
    for (int i = 0; i < 8; ++i) logging::Logger("t").info("%s", big.c_str());
    EXPECT_TRUE(fs::exists(log_path().string() + ".3"));
    EXPECT_FALSE(fs::exists(log_path().string() + ".4"));
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(brisora::test::read_file(log_path().string() + "." + std::to_string(i)).find("bbbb"),
                  std::string::npos);
}

TEST_F(LoggingTest, ARecordLongerThanTheLimitGoesWholeIntoAnEmptyFile) {
    ASSERT_TRUE(logging::setup_logging());
    const std::string big(logging::MAX_BYTES + 10, 'q');
    logging::Logger("t").info("%s", big.c_str());
    // The record alone passes the limit, yet an empty file is not rotated: that would only produce
    // an empty copy.
    EXPECT_FALSE(fs::exists(log_path().string() + ".1"));
    EXPECT_GT(fs::file_size(log_path()), std::uintmax_t(logging::MAX_BYTES));
}

TEST_F(LoggingTest, AFileWhereTheFolderShouldBeLeavesOnlyStderr) {
    brisora::test::write_file(dir.path() / "Brisora", "not a folder");
    EXPECT_FALSE(logging::setup_logging().has_value());
    // Still safe to log; goes to stderr.
    logging::Logger("t").warning("still running");
    // A failed set-up must leave the file that blocks the folder in place.
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "Brisora"));
}

TEST_F(LoggingTest, AChildStartedAfterARotationInheritsNoDescriptorOfTheLog) {
    ASSERT_TRUE(logging::setup_logging());
    // Two such records together pass MAX_BYTES, so the second and third writes both rotate, and
    // the log open at the end is one that a rotation opened.
    const std::string big(logging::MAX_BYTES / 2 + 1, 'r');
    for (int i = 0; i < 3; ++i) logging::Logger("t").info("%s", big.c_str());
    ASSERT_TRUE(fs::exists(log_path().string() + ".1"));
    std::string fds;
    // /proc/self is the ls process itself, so the listing shows the descriptors that survived into
    // a child.
    ASSERT_EQ(brisora::test::run("ls -l /proc/self/fd", &fds), 0);
    EXPECT_EQ(fds.find("brisora.log"), std::string::npos) << fds;
}

namespace {

// Matches do not overlap, so a newline that ends one match cannot also begin the next.
std::ptrdiff_t count(const std::string& text, const std::regex& pattern) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
}

}  // namespace

// A second thread dereferences null, or overflows its stack under a translated locale (the
// signal then arrives on that thread's own signal stack, and no locale-bound text is made).
TEST(CrashLog, AFaultOnASecondThreadLeavesHeaderNameAndEveryThreadsStack) {
    TempDir dir;
    std::string locale_env;
    // Without a working localedef, locale_env stays empty and the overflow case runs in the
    // inherited locale.
    if (brisora::test::run("localedef -i de_DE -f UTF-8 " + brisora::test::shell_quote((dir / "de_DE.UTF-8").string()) +
                           " >/dev/null 2>&1") == 0)
        locale_env = "LOCPATH=" + brisora::test::shell_quote(dir.path().string()) + " LC_ALL=de_DE.UTF-8 LANGUAGE=de ";
    const std::string helper = (brisora::test::build_dir() / "helper_crash").string();
    const struct { const char* mode; std::string env; } cases[] = {{"null", ""}, {"overflow", locale_env}};
    for (const auto& c : cases) {
        TempDir home;
        // Both starts share one home, so the counts of 2 below also prove that the second start
        // appends to crash.log.
        for (int start = 0; start < 2; ++start) {
            const int rc = brisora::test::run(c.env + "LOCALAPPDATA=" + brisora::test::shell_quote(home.path().string()) +
                                              " " + helper + " " + c.mode + " 2>/dev/null");
            // A shell reports a child killed by a signal as 128 plus its number, here 128 + 11 =
            // 139: after writing the log the process must still end as a segmentation fault.
            EXPECT_EQ(rc, 128 + SIGSEGV) << c.mode;
        }
        const std::string text = brisora::test::read_file(home.path() / "Brisora" / "crash.log");
        ASSERT_EQ(text.rfind("\n--- process ", 0), 0u) << text;
        EXPECT_EQ(count(text, std::regex(R"(\n--- process \d+ started ---\n)")), 2) << c.mode;
        EXPECT_EQ(count(text, std::regex(R"(\nFatal signal 11 \(SIGSEGV\)\n)")), 2) << text;
        // The crashed thread, the waiting main thread and the idle worker, each start.
        EXPECT_EQ(count(text, std::regex(R"(\nThread \d+ \(crashed\))")), 2) << text;
        // Three threads in two starts make six. The pattern also matches the crashed threads'
        // lines, and further threads are allowed.
        EXPECT_GE(count(text, std::regex(R"(\nThread \d+)")), 6) << text;
    }
}
