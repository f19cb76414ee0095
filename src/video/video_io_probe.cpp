// The video probe: FFmpeg's stream listing, read line by line into a VideoInfo, cached per file version.
#include "video/video_io.h"

// standard library
#include <charconv>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

// system
#include <sys/stat.h>
#include <unistd.h>

// ours
#include "video/video_io_private.h"

namespace brisora::video_io {

namespace {

// ---- state --------------------------------------------------------------------

struct NamedLayout {
    std::string_view name;
    int channels;
};
constexpr NamedLayout _channels_named[] = {{"mono", 1}, {"stereo", 2}, {"2.1", 3}, {"quad", 4}, {"4.0", 4},
                                           {"5.0", 5},  {"5.1", 6},    {"6.1", 7}, {"7.1", 8}};

/// Absolute path, size, modification seconds and nanoseconds.
using ProbeKey = std::tuple<std::string, long long, long long, long>;
std::mutex _probe_lock;
std::map<ProbeKey, std::optional<VideoInfo>> _probe_cache;

// ---- small text helpers ------------------------------------------------------------
// Each pattern is matched by hand on one bounded line: std::regex recurses once per character.

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_blanks(std::string_view s) {
    std::size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string_view::npos) return {};
    std::size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

/// A decimal number (digits and points) at the start of `s`; none when there is no digit.
std::optional<double> number_at(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && (is_digit(s[n]) || s[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + n, v);
    if (r.ec != std::errc()) return std::nullopt;
    return v;
}

/// Whole digits at the start of `s` (at most 18, so no overflow); none without a digit.
std::optional<long long> integer_at(std::string_view s, std::size_t* used = nullptr) {
    std::size_t n = 0;
    while (n < s.size() && n < 18 && is_digit(s[n])) ++n;
    if (n == 0) return std::nullopt;
    long long v = 0;
    std::from_chars(s.data(), s.data() + n, v);
    if (used) *used = n;
    return v;
}

/// The number standing right before the first `suffix` that has one ("([\d.]+) fps").
std::optional<double> number_before(std::string_view line, std::string_view suffix) {
    for (std::size_t at = line.find(suffix); at != std::string_view::npos; at = line.find(suffix, at + 1)) {
        std::size_t b = at;
        while (b > 0 && (is_digit(line[b - 1]) || line[b - 1] == '.')) --b;
        if (b < at) return number_at(line.substr(b, at - b));
    }
    return std::nullopt;
}

/// ", WxH" with 2 to 5 digits a side, the first that fits.
std::optional<std::pair<int, int>> size_in(std::string_view line) {
    for (std::size_t at = line.find(", "); at != std::string_view::npos; at = line.find(", ", at + 1)) {
        std::string_view rest = line.substr(at + 2);
        std::size_t w = 0;
        while (w < rest.size() && is_digit(rest[w])) ++w;
        if (w < 2 || w > 5 || w >= rest.size() || rest[w] != 'x') continue;
        std::size_t h = 0;
        while (w + 1 + h < rest.size() && h < 5 && is_digit(rest[w + 1 + h])) ++h;
        if (h < 2) continue;
        int width = 0, height = 0;
        std::from_chars(rest.data(), rest.data() + w, width);
        std::from_chars(rest.data() + w + 1, rest.data() + w + 1 + h, height);
        return std::pair{width, height};
    }
    return std::nullopt;
}

/// The kind of a stream line ("Video", "Audio", ...), or "" for any other line.
/// A stream line is one whose trimmed text starts with "Stream #"; its kind follows the first ": ".
std::string_view stream_kind(std::string_view line) {
    std::string_view t = trim_blanks(line);
    if (!starts_with(t, "Stream #")) return {};
    std::size_t colon = t.find(": ");
    if (colon == std::string_view::npos) return {};
    std::string_view rest = t.substr(colon + 2);
    std::size_t end = rest.find(':');
    return end == std::string_view::npos ? std::string_view{} : rest.substr(0, end);
}

/// "Duration: H:M:S.ss" on the duration line, in seconds; 0 when absent or unreadable (N/A).
double duration_of(std::string_view line) {
    std::string_view t = trim_blanks(line).substr(std::string_view("Duration: ").size());
    std::size_t used = 0;
    auto h = integer_at(t, &used);
    if (!h || used >= t.size() || t[used] != ':') return 0.0;
    t = t.substr(used + 1);
    auto m = integer_at(t, &used);
    if (!m || used >= t.size() || t[used] != ':') return 0.0;
    auto s = number_at(t.substr(used + 1));
    if (!s) return 0.0;
    return double(*h) * 3600.0 + double(*m) * 60.0 + *s;
}

std::optional<long long> bitrate_of(std::string_view line) {
    std::size_t at = line.find("bitrate: ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + 9);
    std::size_t used = 0;
    auto kb = integer_at(rest, &used);
    if (!kb || rest.substr(used, 5) != " kb/s") return std::nullopt;
    return *kb * 1000;
}

int channels_of(std::string_view audio_line) {
    std::string_view layout = "stereo";
    std::size_t at = audio_line.find("Hz, ");
    if (at != std::string_view::npos) {
        std::string_view rest = audio_line.substr(at + 4);
        std::size_t comma = rest.find(',');
        if (comma != std::string_view::npos && comma > 0) layout = trim_blanks(rest.substr(0, comma));
    }
    std::string_view name = trim_blanks(layout.substr(0, layout.find('(')));
    for (const auto& named : _channels_named) {
        if (named.name == name) return named.channels;
    }
    std::size_t used = 0;
    auto n = integer_at(layout, &used);
    if (n && layout.substr(used, 9) == " channels") return int(std::min<long long>(*n, 1024));
    return 2;
}

std::string audio_codec_of(std::string_view audio_line) {
    std::size_t at = audio_line.find("Audio: ");
    if (at == std::string_view::npos) return "unknown";
    std::string_view rest = audio_line.substr(at + 7);
    std::size_t n = 0;
    while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_')) ++n;
    return n == 0 ? "unknown" : std::string(rest.substr(0, n));
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t a = 0;
    while (a <= text.size()) {
        std::size_t b = text.find('\n', a);
        if (b == std::string_view::npos) b = text.size();
        lines.push_back(text.substr(a, b - a));
        a = b + 1;
    }
    return lines;
}

}  // namespace

// ---- the listing and its parse ------------------------------------------------------

std::string _listing(const std::filesystem::path& path, double timeout) {
    try {
        // -nostdin: FFmpeg would otherwise put an inherited terminal into raw mode.
        auto argv = detail::command({"-hide_banner", "-nostdin", "-i", detail::absolute(path.string())});
        child::Options options;
        options.err = child::Stdio::Pipe;
        auto result = child::run(argv, options, timeout);
        return detail::utf8_replaced(result.err);
    } catch (const Error&) {
        return "";
    }
}

std::optional<VideoInfo> _parse(const std::string& path, std::string_view listing) {
    // The input's name is printed in the listing; with a line break in it, it could pose as a line.
    std::string text(listing);
    std::string abs = detail::absolute(path);
    for (std::size_t at = text.find(abs); at != std::string::npos; at = text.find(abs, at)) text.erase(at, abs.size());
    auto lines = split_lines(text);

    double duration = 0.0;
    std::optional<long long> bitrate;
    for (auto line : lines) {
        if (starts_with(trim_blanks(line), "Duration: ")) {
            duration = duration_of(line);
            bitrate = bitrate_of(line);
            break;
        }
    }

    std::size_t video = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (stream_kind(lines[i]) == "Video" && !contains(lines[i], "attached pic")) {
            video = i;
            break;
        }
    }
    if (video == lines.size() || !(duration > 0.0)) return std::nullopt;
    std::string_view vline = lines[video];

    auto size = size_in(vline);
    if (!size) return std::nullopt;
    auto [width, height] = *size;

    bool stretch = false;
    std::size_t sar_at = vline.find("[SAR ");
    if (sar_at != std::string_view::npos) {
        std::string_view rest = vline.substr(sar_at + 5);
        std::size_t used = 0;
        auto num = integer_at(rest, &used);
        std::optional<long long> den;
        if (num && used < rest.size() && rest[used] == ':') den = integer_at(rest.substr(used + 1));
        if (num && den && *num > 0 && *den > 0) {
            double ratio = double(*num) / double(*den);
            double shown_d = std::max(2.0, 2.0 * round_half_even(width * ratio / 2.0));
            if (ratio >= 0.25 && ratio <= 4.0 && shown_d != width) {
                width = int(shown_d);
                stretch = true;
            }
        }
    }

    double fps = 25.0;
    if (auto f = number_before(vline, " fps")) fps = *f;
    else if (auto t = number_before(vline, " tbr")) fps = *t;
    if (!(fps >= 1.0 && fps <= 240.0)) fps = 25.0;

    // Rotation: only the video stream's own side data, up to the next stream.
    bool in_side_data = false;
    for (std::size_t i = video + 1; i < lines.size(); ++i) {
        std::string_view t = trim_blanks(lines[i]);
        if (starts_with(t, "Stream #")) break;
        if (t == "Side data:") in_side_data = true;
        else if (t == "Metadata:") in_side_data = false;
        if (!in_side_data || !starts_with(t, "displaymatrix: rotation of ")) continue;
        std::string_view rest = t.substr(std::string_view("displaymatrix: rotation of ").size());
        bool negative = !rest.empty() && rest[0] == '-';
        auto angle = number_at(rest.substr(negative ? 1 : 0));
        if (!angle) continue;
        long long quarter = (long long)round_half_even(std::min(std::abs(*angle), 1e12)) % 180;
        if (quarter == 90) std::swap(width, height);
    }

    std::optional<std::string> hdr;
    if (contains(vline, "smpte2084")) hdr = "pq";
    else if (contains(vline, "arib-std-b67")) hdr = "hlg";

    std::optional<std::string> field_order;
    if (contains(vline, "top first") || contains(vline, "top coded first")) field_order = "tff";
    else if (contains(vline, "bottom first") || contains(vline, "bottom coded first")) field_order = "bff";

    std::string audio_codec;
    int audio_channels = 0;
    for (auto line : lines) {
        if (stream_kind(line) == "Audio") {
            audio_codec = audio_codec_of(line);
            audio_channels = channels_of(line);
            break;
        }
    }

    VideoInfo info;
    info.path = path;
    info.width = width;
    info.height = height;
    info.fps = fps;
    info.duration = duration;
    info.audio_codec = audio_codec;
    info.audio_channels = audio_channels;
    info.hdr = hdr;
    info.field_order = field_order;
    info.bitrate = bitrate;
    info.stretch = stretch;
    return info;
}

// ---- the probe ------------------------------------------------------------------------

std::optional<VideoInfo> probe(const std::filesystem::path& path) {
    struct stat st {};
    std::string abs = detail::absolute(path.string());
    // Only regular files: FFmpeg would wait on a FIFO for its whole time-out, or read a device without end.
    if (path.empty() || ::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(abs.c_str(), R_OK) != 0)
        return std::nullopt;
    ProbeKey key{abs, (long long)st.st_size, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    {
        std::lock_guard lock(_probe_lock);
        auto it = _probe_cache.find(key);
        if (it != _probe_cache.end()) return it->second;
    }
    // FFmpeg runs without the lock, so a slow file holds up no other probe.
    auto info = _parse(path.string(), _listing(abs));
    std::lock_guard lock(_probe_lock);
    _probe_cache[key] = info;
    return info;
}

}  // namespace brisora::video_io
