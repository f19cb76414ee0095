// Updates without widgets: asks the release service, downloads the installer through a part file,
// checks its Authenticode signature with osslsigncode and starts it detached.
#include "app/update_check.h"

// standard library
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

// POSIX
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

// third-party
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

// ours
#include "foundation/i18n.h"
#include "foundation/logging_setup.h"
#include "foundation/version.h"
#include "platform/child_process.h"
#include "platform/https.h"

// Takes an update from question to started program in separate calls that the caller joins.
// fetch_latest turns the site's JSON into a Release, describe_check words the outcome, and
// download stores the file that the Release points to. verify_installer runs the checker twice,
// gathers a SignatureReport and lets judge_signature decide; launch_installer does no check of its
// own, so a verdict has to come before it, for example through the check passed to download.
// Network and download failures become CheckError with translated text, while verify_installer
// answers with a Verdict. The replaceable settings sit behind one mutex and are copied out before
// slow work starts.
extern char** environ;

namespace brisora::update_check {

namespace fs = std::filesystem;

namespace {

const logging::Logger LOG("update_check");

// Values the `_set_` functions may replace while other threads read them. The mutex is not
// recursive: copy what is needed, release it, and only then call something that locks it again,
// such as SITE() or download_dir().
struct Settings {
    std::mutex lock;
    std::string site = BRISORA_UPDATE_SITE;
    std::string verifier = "osslsigncode";
    std::vector<std::string> verifier_args;
    double verifier_timeout = SIGNATURE_TIMEOUT;
    // Empty means that statvfs answers; see free_space_of.
    std::function<std::uint64_t(const std::string&)> free_space;
    // Empty means the folder under the log directory; see download_dir().
    std::string download_dir;
};

Settings& settings() {
    // Built on the first call, which the language makes thread-safe, so no other static object has
    // to exist before it.
    static Settings s;
    return s;
}

constexpr const char* BLANKS = " \t\n\r\f\v";

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(BLANKS);
    if (begin == std::string::npos) return {};
    // The last non-blank exists once a first one was found, so the length is never negative: for "
    // 1.2 " it is 3 - 1 + 1 = 3.
    return text.substr(begin, text.find_last_not_of(BLANKS) - begin + 1);
}

// ASCII digits only, whatever the locale, and defined for negative char values too, unlike the C
// library's isdigit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned c = *p;
        int extra;
        unsigned min, code;
        if (c < 0x80) { ++p; continue; }
        // The lead byte gives the number of continuation bytes, and `min` is the smallest code
        // that needs that length. C0 80 decodes to 0, below 0x80, and so is refused as overlong.
        if ((c & 0xE0) == 0xC0) { extra = 1; min = 0x80; code = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; min = 0x800; code = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; min = 0x10000; code = c & 0x07; }
        else return false;
        // The distance to the end includes the lead byte, so it must be at least extra + 1. This
        // keeps p[i] below from reading past the text when a sequence is cut short.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        // Checked on the assembled code: ED A0 80 has well-formed bytes but yields 0xD800, a
        // surrogate.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

// A member's text: missing, null, false, zero and empty are the empty text; other values as JSON text.
std::string member_text(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "True" : "";
    // A number is kept as its JSON text, so a version sent as the number 1.2 still reads "1.2"; 0
    // and 0.0 count as missing.
    if (it->is_number()) return it->get<double>() == 0.0 ? "" : it->dump();
    // Only arrays and objects get this far; [] and {} count as missing.
    if (it->empty()) return {};
    return it->dump();
}

// Attaches the exception being handled as the cause, so it belongs inside a catch block; elsewhere
// current_exception() is null. Places without an underlying exception build CheckError directly.
CheckError error_of(const char* key, std::initializer_list<i18n::Field> fields = {}) {
    return CheckError(i18n::tr(key, fields), std::current_exception());
}

std::string system_text(int error) { return std::generic_category().message(error); }

// A folder of ours: made 0700 when missing, and used only when it is a real folder we own.
void make_private_folder(const fs::path& folder) {
    // Only the parents are made here, with default permissions. The last folder is left to mkdir,
    // so that it has its narrow mode from the moment it exists.
    fs::create_directories(folder.parent_path());
    // An existing name is not an error yet; the checks below decide whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("cannot make the folder", folder, std::error_code(errno, std::generic_category()));
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link fails the S_ISDIR test even when it
    // points to a folder.
    if (::lstat(folder.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot read the folder", folder, std::error_code(errno, std::generic_category()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw fs::filesystem_error("not a folder of this user", folder, std::make_error_code(std::errc::permission_denied));
}

std::uint64_t free_space_of(const std::string& folder) {
    std::function<std::uint64_t(const std::string&)> query;
    {
        // The query is copied out and called without the lock; otherwise one that calls back into
        // a locking function here would deadlock.
        std::lock_guard<std::mutex> hold(settings().lock);
        query = settings().free_space;
    }
    if (query) return query(folder);
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "free space");
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
    // first so that the product is computed in 64 bits.
    return std::uint64_t(st.f_bavail) * std::uint64_t(st.f_frsize);
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from `done`; a call interrupted
    // by a signal is simply repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "write");
        done += std::size_t(n);
    }
}

// ---- the signature checker's answer ------------------------------------------------

// The status name osslsigncode's words stand for, in the terms the verdict uses.
std::string status_of(int exit_status, const std::string& output) {
    // Exit code and phrase must both agree, so a checker killed by a signal (status -1) never
    // counts as valid whatever it printed. Below, the first match wins: output with both MISMATCH
    // and a verify error is a HashMismatch.
    if (exit_status == 0 && output.find("Signature verification: ok") != std::string::npos) return "Valid";
    if (output.find("No signature found") != std::string::npos ||
        output.find("Unable to extract existing signature") != std::string::npos)
        return "NotSigned";
    if (output.find("MISMATCH") != std::string::npos) return "HashMismatch";
    if (output.find("PKCS7_verify error") != std::string::npos ||
        output.find("certificate verify error") != std::string::npos ||
        output.find("unable to get local issuer certificate") != std::string::npos ||
        output.find("certificate has expired") != std::string::npos)
        return "NotTrusted";
    return "UnknownError";
}

std::string common_name(const X509_NAME* name) {
    // Starting at -1 searches from the beginning, so the first common name is taken when there are
    // several.
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    // Converts whichever ASN.1 string type the certificate uses into a new UTF-8 buffer, which has
    // to be released with OPENSSL_free.
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return {};
    // Built from the length, not up to a zero byte: a name with an embedded zero stays whole and
    // cannot equal its own shorter beginning in a later comparison.
    std::string text(reinterpret_cast<char*>(utf8), std::size_t(length));
    OPENSSL_free(utf8);
    return text;
}

// Signer, issuer and thumbprint of the first signer of a PEM PKCS#7 signature, read with libcrypto.
void add_certificate(const std::string& pem, SignatureReport& report) {
    // The memory BIO reads straight from `pem` without copying, so the text must outlive it. Empty
    // or unreadable text leaves the report as it was, without certificate fields.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio) return;
    PKCS7* p7 = PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!p7) return;
    // The call returns a new stack whose certificates still belong to p7. Hence only the stack is
    // freed below, and p7 goes last, after the names have been read.
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
    if (signers && sk_X509_num(signers) > 0) {
        X509* cert = sk_X509_value(signers, 0);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Signer, issuer and thumbprint are added together or not at all.
        if (X509_digest(cert, EVP_sha1(), digest, &length) == 1) {
            static const char HEX[] = "0123456789ABCDEF";
            std::string thumb;
            for (unsigned i = 0; i < length; ++i) {
                // High half first: byte 0xAF becomes "AF". The 20 bytes of SHA-1 give 40 capital
                // hex digits, the form in which judge_signature looks thumbprints up.
                thumb += HEX[digest[i] >> 4];
                thumb += HEX[digest[i] & 15];
            }
            report.emplace("signer", trimmed(common_name(X509_get_subject_name(cert))));
            report.emplace("issuer", trimmed(common_name(X509_get_issuer_name(cert))));
            report.emplace("thumbprint", thumb);
        }
    }
    sk_X509_free(signers);
    PKCS7_free(p7);
}

struct CheckerRun {
    // Stays -1 for a checker that did not exit by itself, which differs from the success code 0.
    int status = -1;
    std::string output;
};

/// The checker program and the time the whole signature check may take, read once per check.
struct Checker {
    std::string program;
    double limit_s = SIGNATURE_TIMEOUT;
    // A point in time rather than a duration, so that successive runs draw on the same allowance.
    // The steady clock does not jump when the system time is set.
    std::chrono::steady_clock::time_point deadline;
};

// The deadline starts counting here, so call it just before the first run. The copy also keeps a
// check under way unaffected by a later _set_verifier.
Checker checker_for_one_check() {
    std::lock_guard<std::mutex> hold(settings().lock);
    Checker c{settings().verifier, settings().verifier_timeout, {}};
    c.deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(c.limit_s));
    return c;
}

// Runs the checker with its arguments within what is left of the check's time; throws with the
// reason it gave no answer (it could not start, or the time ran out and it was killed).
CheckerRun run_checker(const Checker& checker, const std::vector<std::string>& args) {
    // Names the whole limit even when a later run had less time left; the cast drops fractions, so
    // 2.5 is shown as 2.
    const auto no_answer = [&] {
        return std::runtime_error("no answer within " + std::to_string(int(checker.limit_s)) + " seconds");
    };
    const double left = std::chrono::duration<double>(checker.deadline - std::chrono::steady_clock::now()).count();
    // When an earlier run has used up the time, the next one is not started at all.
    if (left <= 0) throw no_answer();
    std::vector<std::string> argv{checker.program};
    argv.insert(argv.end(), args.begin(), args.end());
    child::Options options;
    options.out = child::Stdio::Pipe;
    options.err = child::Stdio::Pipe;
    try {
        const child::RunResult result = child::run(argv, options, left);
        // Both streams are joined because status_of searches them as one text; the line break
        // keeps the end of one from merging with the start of the other.
        return {result.status.exited ? result.status.code : -1, result.out + "\n" + result.err};
    } catch (const child::TimedOut&) {
        throw no_answer();
    }
}

}  // namespace

// ---- constants ------------------------------------------------------------------------

const std::string EXPECTED_SIGNER = BRISORA_EXPECTED_SIGNER;
// Compared as a beginning, not as the whole name; see judge_signature.
const std::string EXPECTED_ISSUER = BRISORA_EXPECTED_ISSUER;
// Entries must be in capital hex digits without separators, since judge_signature capitalises only
// the reported thumbprint and not these.
const std::set<std::string> KNOWN_THUMBPRINTS = {BRISORA_KNOWN_THUMBPRINT};

std::string SITE() {
    std::lock_guard<std::mutex> hold(settings().lock);
    return settings().site;
}

// fetch_latest looks for this same path in its url to find the site's origin, so the two texts
// must change together.
std::string LATEST_URL() { return SITE() + "/api/release/latest"; }

// ---- the release check ------------------------------------------------------------

std::optional<std::vector<int>> parse_version(const std::string& text) {
    const std::string t = trimmed(text);
    std::vector<int> groups;
    std::size_t i = 0;
    // Each turn reads one group of digits, then either ends with the text or steps over a dot.
    // After a trailing dot, as in "1.2.", the next group is empty and the text is refused.
    while (true) {
        std::size_t start = i;
        while (i < t.size() && is_digit(t[i])) ++i;
        const std::size_t digits = i - start;
        // Four digits cap a group at 9999, so the conversion below cannot overflow an int.
        if (digits < 1 || digits > 4) return std::nullopt;
        int value = 0;
        std::from_chars(t.data() + start, t.data() + i, value);
        groups.push_back(value);
        if (i == t.size()) break;
        if (t[i] != '.') return std::nullopt;
        ++i;
    }
    // "1.2" gives {1, 2}; a lone "7" and a five-part "1.2.3.4.5" are both refused.
    if (groups.size() < 2 || groups.size() > 4) return std::nullopt;
    return groups;
}

bool is_newer(const std::string& candidate, const std::string& installed) {
    auto a = parse_version(candidate);
    auto b = parse_version(installed.empty() ? std::string(APP_VERSION) : installed);
    // A version that cannot be read on either side means no update is offered.
    if (!a || !b) return false;
    // Padding with zeros makes 1.2 equal to 1.2.0, so neither is newer. The vectors then compare
    // number by number, which puts 1.10 after 1.9, unlike a comparison of text.
    const std::size_t n = std::max(a->size(), b->size());
    a->resize(n, 0);
    b->resize(n, 0);
    return *a > *b;
}

std::optional<Date> _parse_date(const std::string& text) {
    const std::string t = trimmed(text);
    std::string digits;
    if (t.size() == 10 && t[4] == '-' && t[7] == '-') digits = t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2);
    else if (t.size() == 8) digits = t;
    else return std::nullopt;
    // Done before std::stoi, which would throw on letters and accept a sign or leading blanks.
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    Date d{std::stoi(digits.substr(0, 4)), std::stoi(digits.substr(4, 2)), std::stoi(digits.substr(6, 2))};
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be in range before it serves as an index into DAYS below.
    if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1) return std::nullopt;
    // 2024-02-29 and 2000-02-29 pass; 2100-02-29 does not, as 2100 divides by 100 but not by 400.
    const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    if (d.day > DAYS[d.month - 1] + (d.month == 2 && leap ? 1 : 0)) return std::nullopt;
    return d;
}

Release fetch_latest(const std::string& url, double timeout) {
    std::string body;
    try {
        platform::HttpsGet get(url + "?from=" + APP_VERSION, {{{"Accept", "application/json"}}, timeout});
        if (get.status() == 404) throw CheckError(i18n::tr("update.none_published"));
        if (get.status() < 200 || get.status() > 299)
            throw CheckError(i18n::tr("update.http_error", {{"code", std::to_string(get.status())}}));
        // An empty piece marks the end. The size is checked as pieces arrive, so an endless answer
        // is dropped early instead of being collected whole.
        for (std::string piece; !(piece = get.read(_CHUNK)).empty();) {
            body += piece;
            if (body.size() > MAX_ANSWER_BYTES) throw CheckError(i18n::tr("update.unreadable"));
        }
    } catch (const platform::HttpsError&) {
        throw error_of("update.unreachable");
    }
    nlohmann::json answer;
    if (!valid_utf8(body)) throw CheckError(i18n::tr("update.unreadable"));
    try {
        answer = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
        throw error_of("update.unreadable");
    }
    if (!answer.is_object()) throw CheckError(i18n::tr("update.unreadable"));
    const std::string version = member_text(answer, "version");
    const std::string path = member_text(answer, "download_path");
    // Exactly one leading slash is required, because the path is appended to the origin:
    // "/files/a.exe" stays on that site, while a full address or "//host/a.exe" is refused.
    if (!parse_version(version) || path.rfind('/', 0) != 0 || path.rfind("//", 0) == 0)
        throw CheckError(i18n::tr("update.unreadable"));
    // Everything before the known path; a url without that path is kept whole, since substr then
    // runs to the end.
    const std::string origin = url.substr(0, url.find("/api/release/latest"));
    Release release{version, std::nullopt, origin + path};
    const std::string date = member_text(answer, "build_date");
    // An unreadable build date is left out rather than failing the check, because it is only shown
    // to the user.
    if (_parse_date(date)) release.build_date = date;
    return release;
}

UpdateInfo describe_check(const std::string& outcome, const std::optional<Release>& release,
                          const std::string& installed) {
    const std::string now = installed.empty() ? std::string(APP_VERSION) : installed;
    // Without a release there is nothing to offer, so the result is "current" whatever outcome was
    // passed in.
    if (outcome == OUTCOME_CURRENT || !release)
        return {OUTCOME_CURRENT, std::nullopt, i18n::tr("update.current_title"),
                i18n::tr("update.current", {{"now", now}})};
    const std::string released =
        release->build_date ? i18n::tr("update.released", {{"date", *release->build_date}}) : std::string();
    return {OUTCOME_AVAILABLE, release, i18n::tr("update.available_title", {{"version", release->version}}),
            i18n::tr("update.available", {{"version", release->version}, {"released", released}, {"now", now}})};
}

// ---- the download ---------------------------------------------------------------------

std::string download_dir() {
    {
        std::lock_guard<std::mutex> hold(settings().lock);
        if (!settings().download_dir.empty()) return settings().download_dir;
    }
    return (logging::log_dir() / "Brisora-update").string();
}

void clean_downloads(const std::string& folder) {
    const fs::path target = folder.empty() ? fs::path(download_dir()) : fs::path(folder);
    std::error_code ec;
    // Asks about the name itself without following a link. A missing folder simply leaves nothing
    // to do, and errors during removal are swallowed through `ec`.
    const fs::file_status st = fs::symlink_status(target, ec);
    if (ec) return;
    // A link is removed itself; remove_all never follows one into its target.
    if (fs::is_symlink(st)) fs::remove(target, ec);
    else if (fs::is_directory(st)) fs::remove_all(target, ec);
}

std::string download(const Release& release, const Progress& progress, const Cancelled& cancelled,
                     const std::string& folder, double timeout, const PartCheck& check) {
    // The version becomes part of the file name. Past this check its trimmed form holds only
    // digits and dots, so it cannot add a folder separator.
    if (!parse_version(release.version)) throw CheckError(i18n::tr("update.unreadable"));
    const fs::path where = folder.empty() ? fs::path(download_dir()) : fs::path(folder);
    // The default folder must belong to this user; one named by the caller is used as it is and
    // only created when missing.
    if (folder.empty()) make_private_folder(where);
    else fs::create_directories(where);
    const fs::path final_path = where / ("BrisoraSetup-" + trimmed(release.version) + ".exe");
    // In the same folder as the final file, so the rename at the end stays within one file system
    // and replaces the name in a single step.
    const fs::path part_path = fs::path(final_path.string() + ".part");

    int fd = -1;
    bool part_made = false;
    // Holds references, so it acts on the values at the moment of leaving. Every exit by exception
    // closes and deletes the part file; setting fd to -1 or part_made to false switches off that
    // half.
    struct Cleanup {
        int& fd;
        bool& made;
        const fs::path& part;
        ~Cleanup() {
            if (fd >= 0) ::close(fd);
            if (made) ::unlink(part.c_str());
        }
    } cleanup{fd, part_made, part_path};

    try {
        // Asks for the bytes uncompressed, so that the count received can be compared with
        // Content-Length.
        platform::HttpsGet get(release.url, {{{"Accept-Encoding", "identity"}}, timeout});
        if (get.status() < 200 || get.status() > 299)
            throw CheckError(i18n::tr("update.download_failed", {{"code", std::to_string(get.status())}}));
        std::optional<std::uint64_t> total;
        bool beyond_any_disk = false;
        // A missing or non-numeric length leaves `total` empty; the space check and the
        // completeness check are then skipped.
        if (const auto length = get.header("Content-Length"); length && !length->empty() &&
                                                              std::all_of(length->begin(), length->end(), is_digit)) {
            std::uint64_t value = 0;
            const auto [end, err] = std::from_chars(length->data(), length->data() + length->size(), value);
            (void)end;
            // Past 64 bits no disk has the room.
            if (err == std::errc::result_out_of_range) beyond_any_disk = true;
            else total = value;
        }
        // A length of 0 skips the space check, but `total` is still set, so receiving even one
        // byte fails the comparison after the loop.
        const bool announced = beyond_any_disk || (total && *total > 0);
        if (announced) {
            const std::uint64_t free = free_space_of(where.string());
            // The order matters. `total` is empty when the number was too large, so the flag is
            // tested first; and free - *total is unsigned, so with 3 free and 5 needed it would
            // wrap to a huge value if the middle test did not stop it.
            if (beyond_any_disk || *total > free || free - *total < FREE_SPACE_MARGIN)
                throw CheckError(i18n::tr("update.no_space"));
        }
        // Made anew: a leftover part, or a link planted under its name, is removed, never written through.
        if (::unlink(part_path.c_str()) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), "part file");
        // O_EXCL makes the open fail if the name has reappeared since the unlink, and O_CLOEXEC
        // keeps the descriptor out of programs started meanwhile. The mode lets the owner run the
        // file.
        fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "part file");
        // Set only after the open succeeded, so that Cleanup deletes nothing but a file made here.
        part_made = true;
        std::uint64_t done = 0;
        while (true) {
            // Asked once before each read, so a cancel takes effect after the read under way
            // returns; the throw then removes the part file.
            if (cancelled && cancelled()) throw CheckError(i18n::tr("update.cancelled"));
            const std::string piece = get.read(_CHUNK);
            if (piece.empty()) break;
            write_all(fd, piece);
            done += piece.size();
            if (progress) progress(done, total);
        }
        // Forces the data to disk before the rename, so the final name does not come to stand for
        // contents that were never stored.
        if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
        // fd is cleared before closing because Cleanup must not close it again, even if close
        // reports an error: the number may by then belong to another file.
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) throw std::system_error(errno, std::generic_category(), "close");
        if (total && done != *total) throw CheckError(i18n::tr("update.incomplete"));
        // Runs on the complete, closed file while it still has its part name, so a refused
        // download never appears under the final name.
        if (check) {
            const auto [ok, reason] = check(part_path.string());
            if (!ok) throw CheckError(i18n::tr("update.not_installed", {{"reason", reason}}));
        }
        if (::rename(part_path.c_str(), final_path.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "rename");
        // The part name no longer exists after the rename, so Cleanup has nothing left to delete.
        part_made = false;
        return final_path.string();
    } catch (const CheckError&) {
        // These already carry the text for the user and pass through unchanged.
        throw;
    } catch (const platform::HttpsError& e) {
        // An io failure is reported as a saving problem with its details; the other kinds count as
        // a broken connection.
        if (e.kind == platform::HttpsError::Kind::io)
            throw error_of("update.not_saved", {{"error", e.what()}});
        throw error_of("update.interrupted");
    } catch (const std::system_error& e) {
        // Uses the system's text for the code instead of what(), which would also show internal
        // labels such as "fsync".
        throw error_of("update.not_saved", {{"error", system_text(e.code().value())}});
    }
}

// ---- signature check and launch --------------------------------------------------------

Verdict judge_signature(const SignatureReport& fields, const std::string& expected_signer,
                        const std::string& expected_issuer, const std::set<std::string>& known) {
    // A missing field and a blank one both read as empty text, so a partial report needs no
    // special handling.
    auto field = [&](const char* key) {
        const auto it = fields.find(key);
        return it == fields.end() ? std::string() : trimmed(it->second);
    };
    const std::string status = field("status");
    if (status != "Valid")
        return {false, i18n::tr("update.sig_invalid",
                                {{"status", status.empty() ? i18n::tr("update.sig_no_answer") : status}})};
    std::string thumb = field("thumbprint");
    std::transform(thumb.begin(), thumb.end(), thumb.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
    // A known certificate settles the matter without comparing names. The first test keeps a
    // missing thumbprint from matching an empty entry in the set.
    if (!thumb.empty() && known.count(thumb)) return {true, ""};
    const std::string signer = field("signer");
    const std::string issuer = field("issuer");
    // The signer must match exactly, including case.
    if (signer != expected_signer)
        return {false, i18n::tr("update.sig_other_signer",
                                {{"name", signer.empty() ? i18n::tr("update.sig_unknown") : signer}})};
    // The issuer only has to begin with the expected text: "Example CA" accepts "Example CA 2" but
    // not "My Example CA".
    if (issuer.rfind(expected_issuer, 0) != 0)
        return {false, i18n::tr("update.sig_other_issuer",
                                {{"name", issuer.empty() ? i18n::tr("update.sig_unknown") : issuer}})};
    return {true, ""};
}

SignatureReport _parse_report(const std::string& output) {
    SignatureReport report;
    std::size_t start = 0;
    // Start equal to the size is still a valid, empty last line; the step to end + 1 then finishes
    // the loop. A CR LF pair just yields an extra empty line, which has no '='.
    while (start <= output.size()) {
        std::size_t end = output.find_first_of("\r\n", start);
        if (end == std::string::npos) end = output.size();
        const std::string line = trimmed(output.substr(start, end - start));
        // Splits at the first '=', so a value may contain more of them.
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            const std::string key = line.substr(0, eq);
            // Other keys are ignored, and since emplace does not overwrite, the first line for a
            // key wins.
            if (key == "status" || key == "signer" || key == "issuer" || key == "thumbprint")
                report.emplace(key, trimmed(line.substr(eq + 1)));
        }
        start = end + 1;
    }
    return report;
}

Verdict verify_installer(const std::string& path, const std::string& expected_signer,
                         const std::string& expected_issuer, const std::set<std::string>& known) {
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return {false, i18n::tr("update.sig_missing_file")};
    SignatureReport report;
    try {
        std::vector<std::string> extra;
        {
            // Held only for this copy: checker_for_one_check takes the same mutex and would
            // deadlock inside this block.
            std::lock_guard<std::mutex> hold(settings().lock);
            extra = settings().verifier_args;
        }
        // Both runs share one time limit: the check as a whole answers within it.
        const Checker checker = checker_for_one_check();
        // The extra arguments go to the verify run only, not to the extraction below.
        std::vector<std::string> args{"verify", "-in", path};
        args.insert(args.end(), extra.begin(), extra.end());
        const CheckerRun verified = run_checker(checker, args);
        report["status"] = status_of(verified.status, verified.output);

        // The certificate's names and thumbprint come from the signature itself, read with libcrypto.
        const fs::path scratch = fs::path(download_dir());
        make_private_folder(scratch);
        // mkdtemp overwrites the six X characters in this string with the name it chose, so
        // `folder` can be built from it only afterwards.
        std::string pattern = (scratch / ".signature-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "signature folder");
        const fs::path folder(pattern);
        const fs::path pem = folder / "signature.pem";
        try {
            // The exit status is not used. If no file was written, the text stays empty, no
            // certificate fields are added, and judge_signature compares an empty signer.
            run_checker(checker, {"extract-signature", "-pem", "-in", path, "-out", pem.string()});
            std::string text;
            if (FILE* f = std::fopen(pem.c_str(), "rbe")) {
                char buffer[65536];
                for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
                std::fclose(f);
            }
            add_certificate(text, report);
        } catch (...) {
            // Covers a run that timed out or could not start: the scratch folder goes first, then
            // the outer handler turns the exception into a verdict.
            fs::remove_all(folder, ec);
            throw;
        }
        fs::remove_all(folder, ec);
    } catch (const std::exception& e) {
        // Whatever prevented the check counts as a refusal, so a caller need not tell "failed"
        // from "could not be checked".
        return {false, i18n::tr("update.sig_unchecked", {{"error", e.what()}})};
    }
    const Verdict verdict = judge_signature(report, expected_signer, expected_issuer, known);
    // Only accepted installers are logged. Operator [] adds a missing field as empty text, so the
    // log call always has a string.
    if (verdict.first)
        LOG.info("installer signature: %s, issued by %s (%s)", report["signer"].c_str(), report["issuer"].c_str(),
                 report["thumbprint"].c_str());
    return verdict;
}

// Starts whatever path it is given, so verify_installer has to have accepted that file first.
void launch_installer(const std::string& path) {
    try {
        child::start_detached({path});
    } catch (const IoError& e) {
        // An IoError without an error number becomes EIO, because code 0 would read as success.
        throw std::system_error(e.errno_value ? e.errno_value : EIO, std::generic_category(), e.what());
    }
}

// ---- tests only ---------------------------------------------------------------------

void _set_site(const std::string& origin) {
    std::lock_guard<std::mutex> hold(settings().lock);
    // Takes effect with the next SITE() or LATEST_URL() call; a url already built keeps the old
    // origin.
    settings().site = origin;
}

void _set_verifier(const std::string& program, const std::vector<std::string>& extra_args, double timeout_s) {
    std::lock_guard<std::mutex> hold(settings().lock);
    settings().verifier = program;
    settings().verifier_args = extra_args;
    settings().verifier_timeout = timeout_s;
}

void _set_free_space(std::function<std::uint64_t(const std::string&)> query) {
    std::lock_guard<std::mutex> hold(settings().lock);
    // An empty function brings statvfs back.
    settings().free_space = std::move(query);
}

void _set_download_dir(const std::string& folder) {
    std::lock_guard<std::mutex> hold(settings().lock);
    // Also moves the scratch folder of verify_installer; an empty text restores the default place.
    settings().download_dir = folder;
}

}  // namespace brisora::update_check
