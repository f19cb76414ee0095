// Frames in: the decode filter chain, the frame reader over an FFmpeg pipe, windows and thumbnails.
#include "video/video_io.h"

// standard library
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/stat.h>

// ours
#include "video/video_io_private.h"

namespace brisora::video_io {

namespace {

/// Pipes this large let FFmpeg run a frame or so ahead of the reader (Linux caps unprivileged
/// pipes at 1 MiB; a refusal keeps the default).
constexpr int PIPE_BYTES = 1 << 20;
/// How long a decoder that closed its output may take to exit before it is killed.
constexpr double EXIT_GRACE_SECONDS = 10.0;

// Trailing blank lines are skipped first, so "a\nb\n\n" gives "b", and a text of white space alone
// gives "". A long line keeps its last 500 bytes; that cut may fall inside a character, so
// utf8_replaced has to come after it.
std::string last_line(std::string_view text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) return "";
    std::size_t begin = text.find_last_of('\n', end);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    std::string_view line = text.substr(begin, end + 1 - begin);
    if (line.size() > 500) line = line.substr(line.size() - 500);
    return detail::utf8_replaced(line);
}

}  // namespace

// ---- the filter chain --------------------------------------------------------------

std::string_view _HDR_CHAINS(std::string_view hdr) {
    if (hdr == "hlg") return _HDR_CHAIN_HLG;
    if (hdr == "pq") return _HDR_CHAIN_PQ;
    return {};
}

// Order matters here. Fields are merged before any scaling can mix their rows, and the stretch
// brings the picture to info's size with square pixels, so crop offsets count in that size. The
// final scale comes last, so it works on the cropped area only.
std::string _filters(const VideoInfo& info, std::optional<Size> size, std::optional<Crop> crop, bool sharp) {
    std::vector<std::string> parts;
    // In send_frame mode bwdif gives one picture per frame, not one per field, so the frame rate
    // does not double.
    if (info.field_order) parts.push_back("bwdif=mode=send_frame:parity=" + *info.field_order + ":deint=all");
    if (info.hdr && !_HDR_CHAINS(*info.hdr).empty()) parts.emplace_back(_HDR_CHAINS(*info.hdr));
    if (info.stretch)
        parts.push_back("scale=" + std::to_string(info.width) + ":" + std::to_string(info.height) +
                        ":flags=bicubic,setsar=1");
    // Frames are dropped or repeated here to hold a constant rate. Turning a frame number into a
    // time by dividing by info.fps relies on that.
    parts.push_back("fps=" + info.rate());
    if (crop)
        parts.push_back("crop=" + std::to_string(crop->w) + ":" + std::to_string(crop->h) + ":" +
                        std::to_string(crop->x) + ":" + std::to_string(crop->y));
    if (size)
        parts.push_back("scale=" + std::to_string(size->first) + ":" + std::to_string(size->second) +
                        ":flags=" + (sharp ? "bicubic" : "area"));
    std::string chain;
    for (const auto& p : parts) chain += (chain.empty() ? "" : ",") + p;
    return chain;
}

// ---- the frame reader -----------------------------------------------------------------

namespace {

// Raw video carries no dimensions, so this must agree with the last filter in _filters that sets a
// size: the scale if there is one, else the crop, else the full picture.
Size reader_size(const VideoInfo& info, const std::optional<Size>& size, const std::optional<Crop>& crop) {
    if (size) return *size;
    if (crop) return {crop->w, crop->h};
    return info.size();
}

}  // namespace

FrameReader::FrameReader(const VideoInfo& info_, int start, std::optional<int> count, std::optional<Size> size,
                         std::optional<Crop> crop)
    : info(info_),
      width(reader_size(info_, size, crop).first),
      height(reader_size(info_, size, crop).second) {
    if (width <= 0 || height <= 0) throw ValueError("frame size " + std::to_string(width) + "x" +
                                                    std::to_string(height) + " for \"" + info.path + "\"");
    // The file may have been swapped since its probe; a FIFO or a device would hold FFmpeg.
    struct stat st {};
    if (::stat(info.path.c_str(), &st) != 0) throw IoError("cannot open \"" + info.path + "\": " + std::strerror(errno), errno);
    if (!S_ISREG(st.st_mode)) throw IoError("cannot open \"" + info.path + "\": not a regular file");
    // Bicubic is for enlarging only. The comparison is with the width that reaches the final
    // scale, which is the crop's when there is one: a 400 wide crop shown at 800 is sharp, though
    // the video may be 1920 wide.
    const bool sharp = size && size->first > (crop ? crop->w : info.width);
    // With info.start 0.5, frame 48 at 24 fps gives 0.5 + 2.0 = 2.5 seconds.
    const double begin = info.start + double(start) / info.fps;

    _args = detail::command({"-hide_banner", "-loglevel", "error", "-nostdin"});
    // Placed before -i, -ss seeks in the input, so FFmpeg need not push all earlier frames through
    // the filters.
    if (begin > 0) {
        _args.push_back("-ss");
        _args.push_back(detail::fixed(begin, 6));
    }
    // 0:V skips attached pictures, as the probe does: a cover stored first is no frame.
    _args.push_back("-i");
    _args.push_back(detail::absolute(info.path));
    for (const char* a : {"-map", "0:V:0", "-an", "-sn", "-dn", "-vf"}) _args.push_back(a);
    _args.push_back(_filters(info, size, crop, sharp));
    // A count of 0 means the same as no count. A cut video is then limited to what is left of it:
    // 100 frames from start 90 ask for 10. The floor of 1 matters because an asked value of 0 sets
    // no limit at all.
    if (count && *count != 0) _report.asked = *count;
    else if (info.cut) _report.asked = std::max(1, info.frames() - start);
    if (_report.asked > 0) {
        _args.push_back("-frames:v");
        _args.push_back(std::to_string(_report.asked));
    }
    for (const char* a : {"-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"}) _args.push_back(a);

    child::Options options;
    options.out = child::Stdio::Pipe;
    options.err = child::Stdio::TempFile;  // never a pipe: a full one would stall the decoder
    options.pipe_size = PIPE_BYTES;
    _proc = std::make_unique<child::Child>(_args, options);
}

FrameReader::~FrameReader() { close(); }

bool FrameReader::next(Array& frame) {
    if (!_proc || _report.ended) return false;
    if (frame.empty() || frame.height() != height || frame.width() != width || frame.channels() != 3 ||
        frame.dtype() != DType::U8)
        frame = Array::uninit(height, width, 3, DType::U8);
    const std::size_t bytes = frame.byte_size();
    // A short read means the output ended. A partly filled frame is not counted, and the caller
    // must not use the buffer's contents after false.
    if (_proc->read_out(frame.bytes(), bytes) < bytes) {
        _finish();
        return false;
    }
    ++_report.frames;
    return true;
}

std::optional<Array> FrameReader::next() {
    Array frame;
    if (!next(frame)) return std::nullopt;
    return frame;
}

// Closing our end first keeps the decoder from blocking on a full pipe while we wait. The wait
// lets it exit by itself, so that the report holds its own exit code and not that of a kill.
void FrameReader::_finish() {
    _report.ended = true;
    _proc->close_out();
    if (!_proc->wait(EXIT_GRACE_SECONDS)) _proc->kill();
    close();
}

// Everything the report needs is taken from the child before it is destroyed. A second call finds
// no child and leaves the report as it was, so the destructor may follow _finish.
void FrameReader::close() {
    if (!_proc) return;
    if (_proc->running()) _proc->kill();
    const child::ExitStatus status = _proc->status();
    _report.killed = _proc->killed();
    _report.clean_exit = status.ok() && !_report.killed;
    _report.exit_code = status.exited ? status.code : -1;
    _report.signal = status.signal;
    _report.last_error = last_line(_proc->err_text());
    // The lock covers the reset alone, so interrupt() sees either a live child or none, never one
    // being destroyed.
    std::lock_guard lock(_proc_mutex);
    _proc.reset();  // closes the pipe and drops the error file
}

// Meant for another thread than the one reading. It only kills and leaves _proc in place, since
// the reader may still be inside read_out; the reading thread does the clean-up.
void FrameReader::interrupt() {
    std::lock_guard lock(_proc_mutex);
    if (_proc) _proc->kill();  // the child's end of the pipe closes: a read under way sees its end
}

// ---- built on the reader ----------------------------------------------------------------

std::vector<Array> read_frames(const VideoInfo& info, int start, std::optional<int> count, std::optional<Size> size,
                               std::optional<Crop> crop) {
    FrameReader reader(info, start, count, size, crop);
    std::vector<Array> frames;
    while (auto frame = reader.next()) frames.push_back(std::move(*frame));
    return frames;
}

// Reflects an index at both ends without repeating the edge frame. With n = 5 the period is 8: -1
// gives 1, 5 gives 8 - 5 = 3, and 8 gives 0. A single frame would make the period 0, hence the
// early return.
int mirror(int j, int n) {
    if (n <= 1) return 0;
    const long long period = 2LL * (n - 1);
    long long jj = std::llabs((long long)j) % period;
    return int(jj >= n ? period - jj : jj);
}

int preview_index(const VideoInfo& info) {
    const int n = info.frames();
    return std::min(n - 1, n / 3);
}

std::vector<Array> frame_window(const VideoInfo& info, int index, int radius) {
    const int n = info.frames();
    index = std::clamp(index, 0, n - 1);
    std::vector<int> wanted;
    // Near an end the same frame is wanted twice: index 0 with radius 2 in a long video gives 2,
    // 1, 0, 1, 2. Only the span 0 to 2 is decoded, in one run, and the window is then picked from
    // it.
    for (int j = index - radius; j <= index + radius; ++j) wanted.push_back(mirror(j, n));
    const int first = *std::min_element(wanted.begin(), wanted.end());
    const int last = *std::max_element(wanted.begin(), wanted.end());
    std::vector<Array> read = read_frames(info, first, last - first + 1);
    if (read.empty()) throw IoError("no frame " + std::to_string(index) + " in " + info.path);
    std::vector<Array> window;
    // Fewer frames may come back than the video was said to hold; the last one read then stands in
    // for those after it.
    for (int j : wanted) window.push_back(read[std::min(std::size_t(j - first), read.size() - 1)]);
    return window;
}

std::optional<Array> thumbnail(const std::filesystem::path& path, int edge) {
    auto info = probe(path);
    if (!info) return std::nullopt;
    const double factor = std::min(1.0, double(edge) / double(std::max(info->width, info->height)));
    // Sides are rounded down to even and never fall below 2: 270 at a factor of 0.5 gives 135,
    // then 134. The 1e9 bound keeps the conversion to int in range.
    auto side = [&](int v) {
        int scaled = int(std::min(double(v) * factor, 1e9));
        return std::max(2, scaled - scaled % 2);
    };
    try {
        auto frames = read_frames(*info, preview_index(*info), 1, Size{side(info->width), side(info->height)});
        if (frames.empty()) return std::nullopt;
        return std::move(frames.front());
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace brisora::video_io
