// Updates: versions and sentences, the release check and download against a local HTTPS server,
// the signature check of signed, unsigned and damaged installers, and the detached launch.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/update_check.h"
#include "foundation/i18n.h"
#include "platform/https.h"
#include "support/https_test_server.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using namespace brisora;
using namespace brisora::update_check;
using testing::HasSubstr;

namespace {

fs::path fixtures() { return test::update_fixtures(); }

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper
// function the test body would simply go on. The do-while makes it one statement. SetUp looks for
// the CA file alone, so tests that need signed installers ask here as well.
#define NEED_FIXTURES()                                                                            \
    do {                                                                                           \
        if (!fs::exists(fixtures() / "signed.exe")) GTEST_SKIP() << "openssl/osslsigncode missing"; \
    } while (0)

// Expected sentences come from the translation table by key, so rewording a text does not break
// the tests that use this.
std::string sentence(const char* key, std::initializer_list<i18n::Field> fields = {}) { return i18n::tr(key, fields); }

using Server = test::HttpsServer;

// The trust anchors, download folder, checker and free-space lookup are settings shared by the
// whole process. SetUp points them at the fixtures and a temporary folder, and TearDown resets
// them so that later tests do not inherit them.
class Updates : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test body, but TearDown still runs, so it must cope with
        // settings that were never changed.
        if (!fs::exists(fixtures() / "ca.pem")) GTEST_SKIP() << "openssl or osslsigncode missing here";
        platform::_set_https_trust_anchors((fixtures() / "ca.pem").string());
        // This subfolder does not exist yet, so download() has to create it and the tests can
        // check its permissions.
        _set_download_dir((downloads_ / "Brisora-update").string());
        // The checker gets the test authority as its CA file; with the system's anchors alone the
        // fixture signatures would be refused.
        _set_verifier("osslsigncode", {"-CAfile", (fixtures() / "ca.pem").string()}, 60);
        _set_free_space({});
    }
    void TearDown() override {
        platform::_set_https_trust_anchors("");
        _set_download_dir("");
        _set_verifier("osslsigncode", {}, SIGNATURE_TIMEOUT);
        _set_free_space({});
    }

    /// The CheckError text of a call, or "(no error)".
    template <class F>
    static std::string failure(F call) {
        // Just CheckError is turned into text; any other exception passes through and fails the
        // test. The text for no error keeps an unexpected success from looking like an empty
        // message.
        try {
            call();
        } catch (const CheckError& e) {
            return e.what();
        }
        return "(no error)";
    }

    test::TempDir downloads_;
};

// The body is a text even when it holds JSON, so malformed answers can be served in the same way.
nlohmann::json answer(const std::string& body, int status = 200) { return {{"status", status}, {"body", body}}; }

// The route carries no query, although the client adds one to its request.
const char* const LATEST = "/api/release/latest";

}  // namespace

// ---- versions, dates and sentences ------------------------------------------------------

TEST(Versions, ParseAndCompare) {
    // Blanks around the version are dropped and the parts are read as numbers, so "010" becomes
    // 10. Zeros at the end are kept here; that 4.1 equals 4.1.0 is settled in the comparison.
    EXPECT_EQ(parse_version(" 4.1 "), (std::vector<int>{4, 1}));
    EXPECT_EQ(parse_version("04.010"), (std::vector<int>{4, 10}));
    EXPECT_EQ(parse_version("0.2.0"), (std::vector<int>{0, 2, 0}));
    // Refused are a single part, five parts, a part of five digits, suffixes, empty parts and
    // digits of another script, which a general digit test might let through.
    for (const char* bad : {"4", "1.2.3.4.5", "12345.1", "4.1-beta", "4..1", "", " ", "4.1.", ".4.1", "٤.١"})
        EXPECT_FALSE(parse_version(bad)) << bad;

    struct Case {
        const char* candidate;
        const char* installed;
        bool newer;
    };
    // Missing parts count as zero, so 4.1 and 4.1.0 are equal both ways round. Parts compare as
    // numbers: 4.10 is above 4.9. If either side does not parse the answer is false, so an
    // unreadable version never leads to an offer.
    for (const Case& c : {Case{"4.1", "4.1.0", false}, Case{"4.1.0", "4.1", false}, Case{"4.0.1", "4.0", true},
                          Case{"4.10", "4.9", true}, Case{"4.x", "4.0", false}, Case{"9.0", "four", false},
                          Case{"3.9", "4.0", false}})
        EXPECT_EQ(is_newer(c.candidate, c.installed), c.newer) << c.candidate << " vs " << c.installed;
    EXPECT_TRUE(is_newer("4.0.1"));  // against the running 4.0.0
    EXPECT_FALSE(is_newer("4.0"));
}

TEST(Versions, DatesAndTheTwoSentences) {
    // The date is checked against the calendar: 29 February exists in 2024 but not in 2025. Month
    // and day need two digits, so "2026-1-21" is refused.
    EXPECT_EQ(_parse_date(" 2026-11-21 "), (Date{2026, 11, 21}));
    EXPECT_EQ(_parse_date("2024-02-29"), (Date{2024, 2, 29}));
    for (const char* bad : {"2026-02-30", "2025-02-29", "2026-13-01", "tomorrow", "", "2026-1-21"})
        EXPECT_FALSE(_parse_date(bad)) << bad;

    // The current outcome drops the release it was given, even one numbered 9.9, so no caller can
    // offer it by mistake.
    const UpdateInfo current = describe_check(OUTCOME_CURRENT, Release{"9.9", std::nullopt, "u"}, "4.0.0");
    EXPECT_EQ(current.outcome, OUTCOME_CURRENT);
    EXPECT_FALSE(current.release);
    EXPECT_EQ(current.title, "Brisora is up to date");
    EXPECT_EQ(current.body, "Brisora 4.0.0 is the newest version.");
    // An offer without a release is the current outcome.
    EXPECT_EQ(describe_check(OUTCOME_AVAILABLE).outcome, OUTCOME_CURRENT);

    const UpdateInfo dated = describe_check(OUTCOME_AVAILABLE, Release{"4.1", "2026-11-21", "u"}, "4.0");
    EXPECT_EQ(dated.title, "Brisora 4.1 is available");
    EXPECT_THAT(dated.body, testing::StartsWith("Brisora 4.1 (released 2026-11-21) is available: you have 4.0."));
    // With a release present, any outcome other than the current one counts as available. Without
    // a date the bracket with the day is left out.
    const UpdateInfo undated = describe_check("anything else", Release{"4.1", std::nullopt, "u"}, "4.0");
    EXPECT_EQ(undated.outcome, OUTCOME_AVAILABLE);
    EXPECT_THAT(undated.body, testing::StartsWith("Brisora 4.1 is available: you have 4.0."));
}

// ---- the verdict on what the checker reported ----------------------------------------

TEST(Signature, JudgedRuleByRule) {
    // The known thumbprint is in capitals while a case below gives it in small letters, so the
    // comparison must ignore the letter case.
    const std::set<std::string> known = {"0123456789ABCDEF0123456789ABCDEF01234567"};
    struct Case {
        const char* output;
        bool ok;
        std::string reason;
    };
    // The reason is a sentence within a sentence: the text for no answer takes the place of the
    // status.
    const std::string no_answer = sentence("update.sig_invalid", {{"status", sentence("update.sig_no_answer")}});
    // The status is judged first, so a known thumbprint does not rescue an unsigned file. With a
    // valid status a known thumbprint is enough, whatever signer and issuer say. Otherwise the
    // signer must match exactly, letter case included, while the issuer may go on after the
    // expected name, as in "Root CA 2". Of two status lines the first counts, and blanks, carriage
    // returns and lines without "=" do no harm.
    const std::vector<Case> cases = {
        {"", false, no_answer},
        {"status=", false, no_answer},
        {"status =Valid", false, no_answer},  // a blank before "=" makes another key
        {"status=NotSigned\nthumbprint=0123456789ABCDEF0123456789ABCDEF01234567", false,
         sentence("update.sig_invalid", {{"status", "NotSigned"}})},
        {"status=Valid\nthumbprint=0123456789abcdef0123456789abcdef01234567\nsigner=x\nissuer=y", true, ""},
        {"status=Valid\nsigner=Brisora Test Publisher\nissuer=Brisora Test Root CA 2\nthumbprint=FF", true, ""},
        {"status=Valid\nsigner=brisora test publisher\nissuer=Brisora Test Root", false,
         sentence("update.sig_other_signer", {{"name", "brisora test publisher"}})},
        {"status=Valid", false, sentence("update.sig_other_signer", {{"name", sentence("update.sig_unknown")}})},
        {"status=Valid\nsigner=Brisora Test Publisher\nissuer=Other CA", false,
         sentence("update.sig_other_issuer", {{"name", "Other CA"}})},
        {"status=Valid\nsigner=Brisora Test Publisher", false,
         sentence("update.sig_other_issuer", {{"name", sentence("update.sig_unknown")}})},
        {"status=HashMismatch\nstatus=Valid", false, sentence("update.sig_invalid", {{"status", "HashMismatch"}})},
        {"  status=Valid  \r\n  signer=Brisora Test Publisher \n issuer=Brisora Test Root CA\nnoise\nother=1", true, ""},
    };
    for (const Case& c : cases) {
        // The raw text goes through the parser first, so each case tests reading and judging
        // together.
        const Verdict v = judge_signature(_parse_report(c.output), "Brisora Test Publisher", "Brisora Test Root", known);
        EXPECT_EQ(v.first, c.ok) << c.output;
        EXPECT_EQ(v.second, c.reason) << c.output;
    }
}

// ---- the release check ----------------------------------------------------------------

TEST_F(Updates, TheCheckAsksOnceAndReadsTheAnswer) {
    Server server;
    server.set({{LATEST, answer(R"({"version": " 4.2.1", "download_path": "/files/setup.exe",
                                     "build_date": "2026-11-21", "other": [1]})")}});
    // The site is a shared setting that TearDown does not reset, so this test saves it and puts it
    // back itself.
    const std::string site = SITE();
    _set_site(server.origin());
    std::optional<Release> got;
    // A plain thread, as the update worker's.
    std::thread([&] { got = fetch_latest(); }).join();
    // The site goes back before the first ASSERT, as a failed one leaves the function and would
    // skip the restoring.
    _set_site(site);
    ASSERT_TRUE(got);
    // The version is handed on as received, leading blank included; the trimming is left to
    // parse_version().
    EXPECT_EQ(got->version, " 4.2.1");
    // The address is put together from the server asked and the path in the answer, so the answer
    // alone cannot name another host.
    EXPECT_EQ(got->url, server.origin() + "/files/setup.exe");
    EXPECT_EQ(got->build_date, "2026-11-21");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // One request is made, and it tells the server the running version. The recorded path includes
    // the query.
    EXPECT_EQ(requests[0]["path"], "/api/release/latest?from=4.0.0");
    EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");

    // An address without the query's path is the origin itself; a date that is no day is dropped.
    server.set({{"/elsewhere", answer(R"({"version": 5.1, "download_path": "/x", "build_date": "2026-02-30"})")}});
    // Without the known path at its end the whole address serves as the base, so the result is
    // "/elsewhere/x". The version came as a JSON number and is turned into the text "5.1".
    const Release other = fetch_latest(server.origin() + "/elsewhere");
    EXPECT_EQ(other.version, "5.1");
    EXPECT_EQ(other.url, server.origin() + "/elsewhere/x");
    EXPECT_FALSE(other.build_date);
}

TEST_F(Updates, EveryBadAnswerHasItsSentence) {
    Server server;
    const std::string site = SITE();
    _set_site(server.origin());
    const std::string unreadable = sentence("update.unreadable");
    struct Case {
        nlohmann::json route;
        std::string text;
    };
    // A 404 means that nothing is published and has its own sentence; other codes are named. The
    // download path must begin with exactly one slash, so "//x" and "x" both fail. The last answer
    // is well-formed, but its padding of 2 << 20 = 2,097,152 characters makes it too large to be
    // accepted.
    const std::vector<Case> cases = {
        {answer("{}", 404), sentence("update.none_published")},
        {answer("{}", 500), sentence("update.http_error", {{"code", "500"}})},
        {answer(R"([{"version": "4.1"}])"), unreadable},
        {answer("not json"), unreadable},
        {{{"status", 200}, {"body_hex", "7b2276657273696f6e223a2022ff227d"}}, unreadable},
        {answer(R"({"version": "4.1", "download_path": "//x"})"), unreadable},
        {answer(R"({"version": "4.1", "download_path": "x"})"), unreadable},
        {answer(R"({"version": "4.1-beta", "download_path": "/x"})"), unreadable},
        {answer(R"({"version": false, "download_path": "/x"})"), unreadable},
        {answer("{\"version\": \"4.1\", \"download_path\": \"/x\", \"pad\": \"" + std::string(2 << 20, 'a') + "\"}"),
         unreadable},
    };
    for (const Case& c : cases) {
        server.set({{LATEST, c.route}});
        // The route is cut to 120 characters in the message because one of them is over 2 MiB
        // long.
        EXPECT_EQ(failure([&] { fetch_latest(); }), c.text) << c.route.dump().substr(0, 120);
    }
    _set_site(site);
}

TEST_F(Updates, UntrustedWrongHostStalledAndRedirectedServersAreRefused) {
    const std::string unreachable = sentence("update.unreachable");
    // A certificate from an unknown authority and one for another host name end in the same
    // sentence as a server that cannot be reached.
    for (const char* cert : {"untrusted", "wronghost"}) {
        Server server(cert);
        server.set({{LATEST, answer(R"({"version": "4.1", "download_path": "/x"})")}});
        EXPECT_EQ(failure([&] { fetch_latest(server.origin() + LATEST); }), unreachable) << cert;
    }
    Server server;
    // The server holds its answer back for 3 seconds while the call allows 1, so the time limit
    // must end the wait.
    server.set({{LATEST, {{"status", 200}, {"body", R"({"version": "4.1", "download_path": "/x"})"}, {"stall", 3}}}});
    EXPECT_EQ(failure([&] { fetch_latest(server.origin() + LATEST, 1.0); }), unreachable);

    // A redirect to another origin (another port) is the final answer, and that origin hears nothing.
    Server elsewhere;
    // This server would give a valid release, so following the redirect would show as a success
    // and not go unnoticed.
    elsewhere.set({{LATEST, answer(R"({"version": "4.1", "download_path": "/x"})")}});
    server.set({{LATEST, {{"status", 302}, {"headers", {{"Location", elsewhere.origin() + LATEST}}}}},
                {"/moved", {{"status", 301}, {"headers", {{"Location", LATEST}}}}}});
    // The redirect is not followed, so its code 302 is reported like any other unexpected status.
    EXPECT_EQ(failure([&] { fetch_latest(server.origin() + LATEST); }), sentence("update.http_error", {{"code", "302"}}));
    EXPECT_TRUE(elsewhere.requests().empty());
    // One within the origin is followed.
    server.set({{"/moved", {{"status", 301}, {"headers", {{"Location", LATEST}}}}},
                {LATEST, answer(R"({"version": "4.1", "download_path": "/x"})")}});
    EXPECT_EQ(fetch_latest(server.origin() + "/moved").version, "4.1");
}

// ---- the download -------------------------------------------------------------------------

TEST_F(Updates, DownloadsThroughAPartFileWithProgress) {
    Server server;
    // The three routes differ in what the client knows beforehand: a length that matches, no
    // length at all, and an empty body.
    server.set({{"/setup.exe", {{"status", 200}, {"body_size", 600000}}},
                {"/nolength.exe", {{"status", 200}, {"body_size", 1000}, {"length", nullptr}}},
                {"/empty.exe", {{"status", 200}, {"body", ""}}}});
    // Each call records the bytes so far and the total, which has no value when the server gave no
    // length.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
    const Release release{"4.1", std::nullopt, server.origin() + "/setup.exe"};
    const std::string path = download(release, [&](std::uint64_t d, std::optional<std::uint64_t> t) {
        seen.emplace_back(d, t);
    });
    const fs::path folder = downloads_ / "Brisora-update";
    // The file name is built from the version and not from the address, which ends in setup.exe.
    EXPECT_EQ(fs::path(path), folder / "BrisoraSetup-4.1.exe");
    EXPECT_EQ(fs::file_size(path), 600000u);
    EXPECT_FALSE(fs::exists(path + ".part"));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // The owner needs the right to execute, as the file is to be launched; group and others get
    // nothing.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    // 600,000 bytes in pieces of at most 262,144 need at least three calls, since two pieces reach
    // just 524,288.
    ASSERT_GE(seen.size(), 3u);  // pieces of at most 262,144 bytes
    EXPECT_EQ(seen.back().first, 600000u);
    EXPECT_EQ(seen.back().second, 600000u);
    // A compressed transfer would make the announced length differ from the bytes written, so none
    // is asked for.
    EXPECT_EQ(server.requests().at(0)["headers"]["Accept-Encoding"], "identity");

    seen.clear();
    download({"4.2", std::nullopt, server.origin() + "/nolength.exe"},
             [&](std::uint64_t d, std::optional<std::uint64_t> t) { seen.emplace_back(d, t); });
    ASSERT_FALSE(seen.empty());
    // The total stays without a value up to the last call, so a progress display must be able to
    // do without a percentage.
    EXPECT_FALSE(seen.back().second);
    EXPECT_EQ(fs::file_size(folder / "BrisoraSetup-4.2.exe"), 1000u);

    // A length of zero that is met is a complete download and gives an empty file.
    EXPECT_EQ(fs::file_size(download({"4.3", std::nullopt, server.origin() + "/empty.exe"})), 0u);
    // The same version again replaces the file.
    EXPECT_EQ(fs::file_size(download({" 4.1\n", std::nullopt, server.origin() + "/nolength.exe"})), 1000u);
    // This makes sure that the folder holds something, as the loop below would pass on an empty
    // one without checking anything.
    EXPECT_EQ(fs::directory_iterator(folder) == fs::directory_iterator(), false);
    for (const auto& entry : fs::directory_iterator(folder)) EXPECT_NE(entry.path().extension(), ".part");
}

TEST_F(Updates, FailedDownloadsLeaveNothingAndKeepAnEarlierInstaller) {
    Server server;
    const fs::path folder = downloads_ / "Brisora-update";
    server.set({{"/good.exe", {{"status", 200}, {"body", "earlier"}}}});
    // All attempts below use the same version and so aim at this very file name, which must
    // survive them.
    const std::string earlier = download({"4.1", std::nullopt, server.origin() + "/good.exe"});

    server.set({{"/good.exe", {{"status", 200}, {"body", "later"}}},
                {"/short.exe", {{"status", 200}, {"body", "abc"}, {"length", 10}}},
                {"/missing.exe", {{"status", 404}, {"body", "no"}}},
                {"/big.exe", {{"status", 200}, {"body", "x"}, {"length", 1000}}},
                {"/huge.exe", {{"status", 200}, {"body", "x"}, {"length", "99999999999999999999999"}}},
                {"/stall.exe", {{"status", 200}, {"body_size", 5000}, {"stall", 3}, {"stall_after", 100}}}});
    // The time limit is 1 second here so that the stalled route fails quickly. The route is the
    // one thing that changes, apart from the optional cancel function.
    const auto attempt = [&](const std::string& route, const update_check::Cancelled& cancelled = {}) {
        return failure([&] { download({"4.1", std::nullopt, server.origin() + route}, {}, cancelled, "", 1.0); });
    };
    // Three bytes of the ten announced arrive.
    EXPECT_EQ(attempt("/short.exe"), sentence("update.incomplete"));
    EXPECT_EQ(attempt("/missing.exe"), sentence("update.download_failed", {{"code", "404"}}));
    // The route itself would succeed, so the error comes from the cancel function, which says yes
    // from the first question on.
    EXPECT_EQ(attempt("/good.exe", [] { return true; }), sentence("update.cancelled"));
    // The first 100 bytes arrive and then nothing for 3 seconds, which is more than the limit.
    EXPECT_EQ(attempt("/stall.exe"), sentence("update.interrupted"));
    // The announced length has 23 digits and is beyond 64 bits. It must count as too large and not
    // wrap round to a small number that fits.
    EXPECT_EQ(attempt("/huge.exe"), sentence("update.no_space"));
    // Free space of exactly the size plus 50 MiB is enough; one byte less is not.
    _set_free_space([](const std::string&) { return std::uint64_t(1000 + FREE_SPACE_MARGIN - 1); });
    EXPECT_EQ(attempt("/big.exe"), sentence("update.no_space"));
    _set_free_space([](const std::string&) { return std::uint64_t(1000 + FREE_SPACE_MARGIN); });
    // Now the space check passes and the transfer starts, so the error changes: one byte of the
    // announced 1000 arrives.
    EXPECT_EQ(attempt("/big.exe"), sentence("update.incomplete"));
    _set_free_space({});
    // A refused part file is removed before it takes the installer's name.
    EXPECT_EQ(failure([&] {
                  // The check is called before the file gets its final name, and its reason ends
                  // up inside the sentence shown to the user.
                  download({"4.1", std::nullopt, server.origin() + "/good.exe"}, {}, {}, "", 5,
                           [](const std::string&) { return Verdict{false, "no"}; });
              }),
              sentence("update.not_installed", {{"reason", "no"}}));

    // The server had "later" to offer by then, so the old content shows that neither the cancelled
    // nor the refused download replaced it.
    EXPECT_EQ(test::read_file(earlier), "earlier");
    for (const auto& entry : fs::directory_iterator(folder)) EXPECT_EQ(entry.path(), fs::path(earlier));

    // A version that does not parse creates nothing, not even the folder.
    fs::remove_all(folder);
    // The version becomes part of the file name, so it is checked before anything is created on
    // the disk.
    EXPECT_EQ(failure([&] { download({"4.1-beta", std::nullopt, server.origin() + "/good.exe"}); }),
              sentence("update.unreadable"));
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Updates, AFileSizeLimitIsNotSavedAndLeavesNothing) {
    Server server;
    server.set({{"/big.exe", {{"status", 200}, {"body_size", 600000}}}});
    // As the program runs: past the limit write() fails with EFBIG instead of the signal killing it.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit limited = old;
    // Just the soft limit is lowered; with the hard limit untouched the process may raise it again
    // without special rights. 100,000 is less than the 600,000 bytes to be written.
    limited.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The text is kept and compared later, once the limit is lifted, because the limit holds for
    // every file this process writes.
    const std::string text = failure([&] { download({"4.1", std::nullopt, server.origin() + "/big.exe"}); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    // The sentence carries the system's own words for the error, so the user learns why the file
    // was not saved.
    EXPECT_EQ(text, sentence("update.not_saved", {{"error", std::strerror(EFBIG)}}));
    const fs::path folder = downloads_ / "Brisora-update";
    // Whether the empty folder stays is left open; a part file in it would fail the test.
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
}

TEST_F(Updates, NeverWritesThroughALinkOrIntoTheSharedTemporaryFolder) {
    Server server;
    server.set({{"/good.exe", {{"status", 200}, {"body", "installer"}}}});
    test::TempDir tmp, victim;
    // The value is copied because the setenv below may invalidate the pointer. An empty TMPDIR is
    // treated like a missing one when it is restored.
    const std::string old_tmpdir = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    const fs::path folder = downloads_ / "Brisora-update";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    test::write_file(victim / "target", "keep");
    // The link sits at the exact name of the part file before the download begins. Opening it in
    // the ordinary way would follow it and overwrite the target.
    fs::create_symlink(victim / "target", folder / "BrisoraSetup-4.1.exe.part");
    const std::string path = download({"4.1", std::nullopt, server.origin() + "/good.exe"});
    EXPECT_EQ(test::read_file(path), "installer");
    EXPECT_EQ(test::read_file(victim / "target"), "keep");
    // TMPDIR points at an empty folder of its own, so anything written to the shared temporary
    // place would show here.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    if (old_tmpdir.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_tmpdir.c_str(), 1);

    // The download folder as a link: refused, and clean_downloads removes the link, never its target.
    fs::remove_all(folder);
    fs::create_directory_symlink(victim.path(), folder);
    // A link in place of the folder is refused with a file system error and not a CheckError, so
    // callers need to handle both kinds.
    EXPECT_THROW(download({"4.1", std::nullopt, server.origin() + "/good.exe"}), fs::filesystem_error);
    clean_downloads();
    // symlink_status looks at the link itself; a plain exists() would follow it and ask about the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_EQ(test::read_file(victim / "target"), "keep");
    // Missing folders and plain files are left alone.
    clean_downloads();
    test::write_file(victim / "file", "x");
    // A path that is a plain file is not a download folder, so it is neither deleted nor reported
    // as an error.
    clean_downloads((victim / "file").string());
    EXPECT_TRUE(fs::exists(victim / "file"));
}

// ---- the signature check ----------------------------------------------------------------

TEST_F(Updates, SignedInstallersPassAndEveryOtherIsRefused) {
    NEED_FIXTURES();
    const std::string signer = "Brisora Test Publisher", issuer = "Brisora Test Root";
    // Signer and issuer stay the same for all files, so the differences below come from the files
    // themselves.
    const auto verify = [&](const fs::path& file, const std::set<std::string>& known = {}) {
        return verify_installer(file.string(), signer, issuer, known);
    };
    // The check also writes whom it found to stderr, which is captured for this one call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(verify(fixtures() / "signed.exe"), (Verdict{true, ""}));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("installer signature: Brisora Test Publisher, issued by Brisora Test Root CA ("));
    std::string thumb = test::read_file(fixtures() / "publisher.sha1");
    // The line break at the end of the file is cut off, as it would keep the thumbprint from
    // matching.
    thumb.erase(thumb.find_last_not_of("\n") + 1);
    // Neither name fits here, so the thumbprint alone carries the result.
    EXPECT_EQ(verify_installer((fixtures() / "signed.exe").string(), "Nobody", "Nothing", {thumb}), (Verdict{true, ""}));

    // The status names come from the checker's wording, which differs between its versions;
    // what must hold everywhere is the refusal.
    const std::string invalid = "the installer's signature is not valid (";
    // No signature, a shortened file and a changed byte are all compared by the start of the
    // sentence, so the status in the bracket may vary.
    for (const char* refused : {"unsigned.exe", "truncated.exe", "flipped.exe"}) {
        const Verdict v = verify(fixtures() / refused);
        EXPECT_FALSE(v.first) << refused;
        EXPECT_THAT(v.second, testing::StartsWith(invalid)) << refused;
    }
    // This signature is valid but belongs to another publisher, so the refusal comes from the name
    // and not from the status.
    EXPECT_EQ(verify(fixtures() / "someone.exe"),
              (Verdict{false, sentence("update.sig_other_signer", {{"name", "Someone Else"}})}));
    // The system's trust anchors alone do not know the test authority.
    _set_verifier("osslsigncode", {}, 60);
    const Verdict untrusted = verify(fixtures() / "signed.exe");
    EXPECT_FALSE(untrusted.first);
    EXPECT_THAT(untrusted.second, testing::StartsWith(invalid));
    // The test authority is put back, because the last check below expects a pass again.
    _set_verifier("osslsigncode", {"-CAfile", (fixtures() / "ca.pem").string()}, 60);

    // Blanks and quotes in the path change nothing.
    const fs::path odd = downloads_ / "a b'\"c $(x).exe";
    fs::copy_file(fixtures() / "signed.exe", odd);
    EXPECT_EQ(verify(odd), (Verdict{true, ""}));
}

TEST_F(Updates, ACheckerThatCannotAnswerIsARefusal) {
    test::TempDir dir;
    const fs::path marker = dir / "ran";
    const fs::path stub = dir / "checker";
    // The stub leaves a marker to show that it ran and then hangs. With exec the shell becomes the
    // sleep itself, so ending that one process leaves nothing behind.
    test::write_file(stub, "#!/bin/sh\ntouch " + test::shell_quote(marker.string()) + "\nexec sleep 30\n");
    fs::permissions(stub, fs::perms::owner_all);
    test::write_file(dir / "file.exe", "MZ");

    _set_verifier(stub.string(), {}, 60);
    // A missing file is noticed before the checker is started, which the absent marker confirms.
    EXPECT_EQ(verify_installer((dir / "missing.exe").string()), (Verdict{false, sentence("update.sig_missing_file")}));
    EXPECT_FALSE(fs::exists(marker));

    _set_verifier(stub.string(), {}, 1.0);
    const auto start = std::chrono::steady_clock::now();
    const Verdict hung = verify_installer((dir / "file.exe").string());
    // The stub sleeps for 30 seconds, so coming back within 20 shows that the limit of 1 second
    // ended the wait and not the stub.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(hung.first);
    EXPECT_THAT(hung.second, testing::StartsWith("the signature couldn't be checked ("));
    EXPECT_TRUE(fs::exists(marker));
    // Killed and reaped: no child of this process is left.
    EXPECT_EQ(test::run("pgrep -P " + std::to_string(::getpid()) + " sleep"), 1);

    _set_verifier((dir / "no-such-checker").string(), {}, 60);
    const Verdict absent = verify_installer((dir / "file.exe").string());
    EXPECT_FALSE(absent.first);
    // A checker that cannot be started is a refusal with the system's reason, not a pass and not
    // an exception.
    EXPECT_THAT(absent.second, HasSubstr("No such file or directory"));
}

TEST_F(Updates, BothCheckerRunsShareOneTimeLimit) {
    NEED_FIXTURES();
    // Each run answers well within the limit on its own; the two together do not.
    test::TempDir dir;
    const fs::path stub = dir / "checker";
    // The stub waits 2 seconds and then becomes the real checker, so its answers are genuine, just
    // late.
    test::write_file(stub, "#!/bin/sh\nsleep 2\nexec osslsigncode \"$@\"\n");
    fs::permissions(stub, fs::perms::owner_all);
    // Two runs take at least 4 seconds against a shared limit of 3. With a limit for each run both
    // would finish in time and the installer would pass.
    _set_verifier(stub.string(), {"-CAfile", (fixtures() / "ca.pem").string()}, 3.0);
    const Verdict late = verify_installer((fixtures() / "signed.exe").string());
    EXPECT_FALSE(late.first);
    EXPECT_THAT(late.second, HasSubstr("no answer within 3 seconds"));
    EXPECT_EQ(test::run("pgrep -P " + std::to_string(::getpid()) + " sleep"), 1);
}

// ---- the launch -------------------------------------------------------------------------------

TEST(Launch, TheInstallerLeadsItsOwnSessionWithNothingInherited) {
    test::TempDir dir;
    const fs::path record = dir / "record";
    ::setenv("BRISORA_TEST_RECORD", record.c_str(), 1);
    launch_installer((test::build_dir() / "helper_record_launch").string());
    ::unsetenv("BRISORA_TEST_RECORD");
    // The launch does not wait for the program, so the test looks for its record up to 200 times,
    // 25 ms apart, which is about 5 seconds.
    for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string text = test::read_file(record);
    EXPECT_THAT(text, HasSubstr("args=0\n"));
    // Returns what stands between "name=" and the end of the line, or an empty text if the name is
    // absent. For "args=0" at the start, the value begins at 5 and the line break is at 6, so one
    // character is taken.
    const auto field = [&](const std::string& name) {
        const auto at = text.find(name + "=");
        return at == std::string::npos ? std::string() : text.substr(at + name.size() + 1, text.find('\n', at) - at - name.size() - 1);
    };
    // The leader of a session has a process number equal to the session's number, so signals to
    // the test's own session do not reach it.
    EXPECT_EQ(field("sid"), field("pid"));  // it leads a session of its own
    // Just the three standard descriptors are open, so the installer holds none of the program's
    // files or sockets.
    EXPECT_EQ(field("fds"), "0 1 2 ");
    // It outlives the call, and once it has ended nothing of it is left (no zombie).
    for (int i = 0; i < 200 && !fs::exists(record.string() + ".alive"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The second file appears after the call has returned, which shows that the launched program
    // went on by itself.
    EXPECT_TRUE(fs::exists(record.string() + ".alive"));
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        // An ended process keeps its entry in /proc until somebody has waited for it, so the entry
        // going away shows both that it ended and that it was reaped.
        gone = !fs::exists("/proc/" + field("pid"));
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(gone);

    // A failed start must reach the caller as an exception, both for a missing file and for one
    // that the system cannot run, even though the program is started detached.
    EXPECT_THROW(launch_installer((dir / "missing.exe").string()), std::system_error);
    test::write_file(dir / "plain.exe", "not a program");
    EXPECT_THROW(launch_installer((dir / "plain.exe").string()), std::system_error);
}
