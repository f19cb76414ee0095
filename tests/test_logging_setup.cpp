// The diagnostics log: line format, folder choice, rotation, fail-safe set-up, crash log.
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "foundation/logging_setup.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using namespace brisora;
using brisora::test::TempDir;

namespace {

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::_reset_for_tests();
        ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    }
    void TearDown() override {
        logging::_reset_for_tests();
        ::unsetenv("LOCALAPPDATA");
    }
    fs::path log_path() const { return dir.path() / "Brisora" / "brisora.log"; }
    TempDir dir;
};

}  // namespace

TEST(LogFormat, LevelIsPaddedToSevenCharacters) {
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
        EXPECT_EQ(line.substr(20), c.padded);
    }
}

TEST_F(LoggingTest, FolderFollowsLocalAppDataAndFallsBackWhenEmpty) {
    EXPECT_EQ(logging::log_dir(), dir.path() / "Brisora");
    ::setenv("LOCALAPPDATA", "", 1);
    ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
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
    const std::string text = brisora::test::read_file(log_path());
    EXPECT_EQ(text.size(), text.find("INFO    engine.tiling: tile 3 of 12\n") + 36);
    EXPECT_EQ(text.find("not at INFO"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(LoggingTest, RotatesWhenTheRecordWouldReachTheLimitAndKeepsThreeCopies) {
    fs::create_directories(log_path().parent_path());
    const std::string record = logging::format_record(logging::Level::Info, "t", "x") + "\n";
    // One byte short of the limit with the record: no rotation.
    brisora::test::write_file(log_path(), std::string(logging::MAX_BYTES - record.size() - 1, 'a'));
    ASSERT_TRUE(logging::setup_logging());
    logging::Logger("t").info("x");
    EXPECT_FALSE(fs::exists(log_path().string() + ".1"));
    EXPECT_EQ(fs::file_size(log_path()), std::uintmax_t(logging::MAX_BYTES - 1));

    // Exactly reaching the limit rotates first; the record opens the new file.
    logging::_reset_for_tests();
    brisora::test::write_file(log_path(), std::string(logging::MAX_BYTES - record.size(), 'b'));
    fs::remove(log_path().string() + ".1");
    ASSERT_TRUE(logging::setup_logging());
    logging::Logger("t").info("x");
    ASSERT_TRUE(fs::exists(log_path().string() + ".1"));
    EXPECT_EQ(brisora::test::read_file(log_path()).substr(20), record.substr(20));

    // Four more rotations: exactly .1 .2 .3 remain.
    const std::string big(600'000, 'z');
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
    EXPECT_FALSE(fs::exists(log_path().string() + ".1"));
    EXPECT_GT(fs::file_size(log_path()), std::uintmax_t(logging::MAX_BYTES));
}

TEST_F(LoggingTest, AFileWhereTheFolderShouldBeLeavesOnlyStderr) {
    brisora::test::write_file(dir.path() / "Brisora", "not a folder");
    EXPECT_FALSE(logging::setup_logging().has_value());
    // Still safe to log; goes to stderr.
    logging::Logger("t").warning("still running");
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "Brisora"));
}

TEST(CrashLog, NullDereferenceInASecondThreadLeavesHeaderAndTwoStacks) {
    TempDir dir;
    const std::string helper = (brisora::test::build_dir() / "helper_crash").string();
    for (int start = 0; start < 2; ++start) {
        const int rc = brisora::test::run("LOCALAPPDATA=" + brisora::test::shell_quote(dir.path().string()) + " " +
                                          helper + " 2>/dev/null");
        EXPECT_NE(rc, 0);
    }
    const std::string text = brisora::test::read_file(dir.path() / "Brisora" / "crash.log");
    ASSERT_EQ(text.rfind("\n--- process ", 0), 0u) << text;
    const std::regex header(R"(\n--- process \d+ started ---\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), header), std::sregex_iterator()), 2);
    const std::regex thread(R"(\nThread \d+)");
    EXPECT_GE(std::distance(std::sregex_iterator(text.begin(), text.end(), thread), std::sregex_iterator()), 4)
        << text;
    EXPECT_NE(text.find("(crashed)"), std::string::npos);
}
