// Windows of neighbouring frames over a sequence read once, mirrored at both ends.
#include "engine/video.h"

namespace brisora::video {
namespace {

// Until the source has ended only the start mirrors: the end is taken to lie this far beyond.
constexpr int FAR_END = 1000000000;

}  // namespace

Windows::Windows(FrameSource source, int radius) : _source(std::move(source)), _radius(radius) {
    if (radius < 0) throw ValueError("a window radius cannot be negative");
}

void Windows::fetch(int upto) {
    while (!_n && _read <= upto) {
        std::optional<Frame> f = _source();
        if (!f) {
            _n = _read;
            break;
        }
        _buffer.emplace(_read, std::move(*f));
        ++_read;
    }
}

std::optional<std::pair<int, Window>> Windows::next() {
    const int t = _t;
    if (t > 0) {
        // No later window needs these; frames 0..radius stay for the mirror at the end.
        for (auto it = _buffer.begin(); it != _buffer.end();) {
            if (it->first < t - _radius && it->first > _radius) it = _buffer.erase(it);
            else ++it;
        }
    }
    fetch(t + _radius);
    if (_n && t >= *_n) return std::nullopt;
    const int known = _n ? *_n : _read + FAR_END;
    Window frames;
    frames.reserve(std::size_t(2 * _radius + 1));
    for (int j = t - _radius; j <= t + _radius; ++j) {
        const auto it = _buffer.find(video_io::mirror(j, known));
        if (it == _buffer.end()) throw RuntimeError("a window's frame left the buffer too early");
        frames.push_back(it->second);
    }
    ++_t;
    return std::make_pair(t, std::move(frames));
}

}  // namespace brisora::video
