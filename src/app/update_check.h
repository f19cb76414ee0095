// Updates without widgets: the release check, the installer download, its signature check and launch.
#pragma once

// standard library
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brisora::update_check {

// ---- constants --------------------------------------------------------------------

inline constexpr const char* OUTCOME_CURRENT = "current";
inline constexpr const char* OUTCOME_AVAILABLE = "available";
/// Seconds: connecting and each wait for data, not the whole exchange.
inline constexpr double _TIMEOUT = 15;
/// The most read from the connection in one step.
inline constexpr std::size_t _CHUNK = 262144;
/// Free space required beyond the announced size of an installer.
inline constexpr std::uint64_t FREE_SPACE_MARGIN = 52428800;
/// The longest answer of the release service that is read.
inline constexpr std::size_t MAX_ANSWER_BYTES = 1 << 20;
/// Seconds the signature check may take.
inline constexpr double SIGNATURE_TIMEOUT = 60;
/// Whether the releases' installer can start on this system. It is a signed Windows program:
/// here a newer version is announced, and nothing is downloaded that could not start.
inline constexpr bool INSTALLER_STARTS_HERE = false;

/// Origin of the release service ("https://" and the host, no trailing slash): a build constant.
std::string SITE();
/// SITE followed by "/api/release/latest".
std::string LATEST_URL();

/// Simple name of the subject of the certificate that signs the installers (build constant).
extern const std::string EXPECTED_SIGNER;
/// Beginning of the simple name of its issuing authority (build constant).
extern const std::string EXPECTED_ISSUER;
/// SHA-1 thumbprints of the publisher's own certificates, 40 upper-case hex digits (build constant).
extern const std::set<std::string> KNOWN_THUMBPRINTS;

// ---- records ----------------------------------------------------------------------

/// A failure the user can meet: its text is one sentence in the interface language.
class CheckError : public std::runtime_error {
public:
    explicit CheckError(const std::string& sentence, std::exception_ptr cause = nullptr)
        : std::runtime_error(sentence), cause(std::move(cause)) {}
    std::exception_ptr cause;
};

/// One release offered by the service.
struct Release {
    std::string version;                    ///< as sent; parses with parse_version
    std::optional<std::string> build_date;  ///< as sent, only when it reads as a date
    std::string url;                        ///< the installer's full address
};

/// The verdict of one check and the two sentences that state it.
struct UpdateInfo {
    std::string outcome;
    std::optional<Release> release;
    std::string title;
    std::string body;
};

struct Date {
    int year, month, day;
    bool operator==(const Date&) const = default;
};

// ---- the release check --------------------------------------------------------------

/// Asks the service for the newest release. Blocks; call it on a plain background thread.
/// Throws CheckError for every failure a user can meet.
Release fetch_latest(const std::string& url = LATEST_URL(), double timeout = _TIMEOUT);
/// 2 to 4 groups of 1 to 4 digits joined by dots, blanks around allowed; none otherwise.
std::optional<std::vector<int>> parse_version(const std::string& text);
/// True only when `candidate` is newer than `installed` (the running version when empty).
bool is_newer(const std::string& candidate, const std::string& installed = "");
UpdateInfo describe_check(const std::string& outcome, const std::optional<Release>& release = std::nullopt,
                          const std::string& installed = "");
std::optional<Date> _parse_date(const std::string& text);

// ---- the download -----------------------------------------------------------------

using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;
using Cancelled = std::function<bool()>;
/// (ok, reason): the reason is empty when ok, else a short phrase in the interface language.
using Verdict = std::pair<bool, std::string>;
/// Looks at the whole part file before it takes the installer's name; a refusal keeps it from it.
using PartCheck = std::function<Verdict(const std::string& part_path)>;

/// "Brisora-update" in the program's per-user folder (beside the log).
std::string download_dir();
/// Removes the folder (the download folder when empty) with what is in it; never follows a link
/// out of it and raises nothing.
void clean_downloads(const std::string& folder = "");
/// Fetches the release's installer through a part file; returns its full path.
/// Throws CheckError for the failures a user can meet; a folder that cannot be made throws
/// std::filesystem::filesystem_error.
std::string download(const Release& release, const Progress& progress = {}, const Cancelled& cancelled = {},
                     const std::string& folder = "", double timeout = _TIMEOUT, const PartCheck& check = {});

// ---- signature check and launch ------------------------------------------------------

/// "status", "signer", "issuer", "thumbprint", each at most once, trimmed.
using SignatureReport = std::map<std::string, std::string>;
Verdict judge_signature(const SignatureReport& fields, const std::string& expected_signer = EXPECTED_SIGNER,
                        const std::string& expected_issuer = EXPECTED_ISSUER,
                        const std::set<std::string>& known = KNOWN_THUMBPRINTS);
/// Reads the lines "key=value" the signature check prints into a report (first value of a key wins).
SignatureReport _parse_report(const std::string& output);
/// Asks the signature checker about the file and judges its answer. Blocks up to 60 seconds;
/// raises nothing.
Verdict verify_installer(const std::string& path, const std::string& expected_signer = EXPECTED_SIGNER,
                         const std::string& expected_issuer = EXPECTED_ISSUER,
                         const std::set<std::string>& known = KNOWN_THUMBPRINTS);
/// Starts the installer in a session of its own, not waited for; throws std::system_error when
/// it cannot be started.
void launch_installer(const std::string& path);

// ---- tests only ---------------------------------------------------------------------

void _set_site(const std::string& origin);
/// Extra arguments of "osslsigncode verify" (a -CAfile), the program to run, and the time-out.
void _set_verifier(const std::string& program, const std::vector<std::string>& extra_args, double timeout_s);
/// Free space of the folder's volume; the real query when unset.
void _set_free_space(std::function<std::uint64_t(const std::string& folder)> query);
void _set_download_dir(const std::string& folder);

}  // namespace brisora::update_check
