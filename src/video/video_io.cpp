// video_io basics: where FFmpeg lies, the video file types, the derived values of VideoInfo and trims.
#include "video/video_io.h"

// standard library
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

// ours
#include "video/video_io_private.h"

namespace brisora::video_io {

// ---- state ------------------------------------------------------------------

namespace {

// These functions settle what surrounds an FFmpeg run: which executable to start, which names
// count as videos, and the frame count and rate text of a record. The override path is shared
// between threads, so it is read and written under one mutex. command() asks ffmpeg() anew for
// each command line, so a changed override reaches only those built later. trimmed() returns a
// copy whose duration is the part's length, which makes frames() count the part alone.
std::mutex g_ffmpeg_mutex;
std::filesystem::path g_ffmpeg_override;

struct NamedRate {
    double fps;
    const char* text;
};
// Rates whose exact value is a fraction over 1001; sending the rounded decimal instead would let
// timing drift over a long video.
constexpr NamedRate _RATES[] = {{29.97, "30000/1001"}, {23.976, "24000/1001"}, {59.94, "60000/1001"},
                                {47.952, "48000/1001"}, {119.88, "120000/1001"}};

}  // namespace

// ---- helpers shared by the module's files ------------------------------------

namespace detail {

const logging::Logger& log() {
    static const logging::Logger logger("video_io");
    return logger;
}

// Bad input costs one replacement character per byte: E2 82 followed by "A" gives two of them,
// then "A".
std::string utf8_replaced(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length test comes first, so the loop below can't read past the end of a sequence cut
        // short.
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // Overlong forms, surrogates and values past U+10FFFF are invalid too.
            unsigned cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
            // Indexed by sequence length. C0 AF decodes to 0x2F, below the two-byte minimum of
            // 0x80, so it is refused.
            static constexpr unsigned MIN[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= MIN[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(text.data() + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Stepping a single byte keeps a valid character right after a broken one from being
            // swallowed.
            ++i;
        }
    }
    return out;
}

// to_chars ignores the locale, so the decimal separator is a point everywhere. The result must fit
// in the 64 bytes.
std::string fixed(double value, int decimals) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

// Works on the text of the path, so the file need not exist and links are not resolved; on an
// error the path comes back as given.
std::string absolute(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs.lexically_normal().string();
}

// Recognises the system's English messages in FFmpeg's output; 0 means neither was found, not that
// FFmpeg succeeded.
int disk_full_errno(std::string_view ffmpeg_errors) {
    if (ffmpeg_errors.find("No space left on device") != std::string_view::npos) return ENOSPC;
    if (ffmpeg_errors.find("Disk quota exceeded") != std::string_view::npos) return EDQUOT;
    return 0;
}

void throw_write_error(const std::filesystem::path& path, int err) {
    throw IoError("cannot write '" + path.string() + "': " + std::strerror(err), err);
}

std::vector<std::string> command(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{ffmpeg().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace detail

// ---- the FFmpeg executable ------------------------------------------------------

std::filesystem::path ffmpeg() {
    {
        // The path is copied out while the lock is held, so a set_ffmpeg on another thread can't
        // change it halfway.
        std::lock_guard lock(g_ffmpeg_mutex);
        if (!g_ffmpeg_override.empty()) return g_ffmpeg_override;
    }
    return program_dir() / "assets" / "ffmpeg";
}

void set_ffmpeg(const std::filesystem::path& file) {
    std::lock_guard lock(g_ffmpeg_mutex);
    g_ffmpeg_override = file;
}

bool available() {
    std::error_code ec;
    // The error_code form turns a failed lookup into false instead of an exception.
    return std::filesystem::is_regular_file(ffmpeg(), ec);
}

// ---- file types ----------------------------------------------------------------

bool is_video(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    // A name that is only an extension (".mp4") has none: leading points belong to the stem.
    std::size_t first = name.find_first_not_of('.');
    if (first == std::string::npos) return false;
    std::size_t dot = name.rfind('.');
    // In "..mp4" the last point lies before the first other character, so there is no extension.
    if (dot == std::string::npos || dot < first) return false;
    std::string ext = name.substr(dot);
    // Only ASCII letters are folded, independent of the locale: "clip.MP4" matches ".mp4".
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return std::find(EXTENSIONS.begin(), EXTENSIONS.end(), ext) != EXTENSIONS.end();
}

// ---- VideoInfo ------------------------------------------------------------------

int VideoInfo::frames() const {
    // At 25 fps, 0.5 s is 12.5 frames and rounds to the even 12; 0.01 s rounds to 0 and is raised
    // to 1 below.
    double n = round_half_even(duration * fps);
    // Clamped before the cast: a NaN or a huge duration must not be undefined.
    if (!(n >= 1.0)) return 1;
    return n >= double(INT_MAX) ? INT_MAX : int(n);
}

std::string VideoInfo::rate() const {
    for (const auto& r : _RATES) {
        // The tolerance also catches rates rounded to two decimals: 23.98 is 0.004 from 23.976 and
        // becomes "24000/1001", while 24 stays "24".
        if (std::abs(r.fps - fps) < 0.005) return r.text;
    }
    std::string text = detail::fixed(fps, 6);
    // "25.000000" loses its zeros, then its point, giving "25". Without a point nothing is
    // stripped, so infinity and NaN pass through unchanged.
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

VideoInfo trimmed(const VideoInfo& info, const std::optional<Trim>& trim) {
    if (!trim) return info;
    double end = trim->second ? std::min(*trim->second, info.duration) : info.duration;
    // The start is held at least one frame before the end: with 10 s at 25 fps, a trim from 12 s
    // starts at 9.96 s and keeps 0.04 s. This needs a non-zero fps.
    double start = std::min(std::max(0.0, trim->first), std::max(0.0, end - 1.0 / info.fps));
    VideoInfo part = info;
    // The new start replaces info.start rather than adding to it, so trim times count from the
    // beginning of the file.
    part.start = start;
    part.duration = end - start;
    part.cut = true;
    return part;
}

}  // namespace brisora::video_io
