// Smoother motion: new frames from RIFE between the frames of a slow film, or in place of short runs
// of repeated frames, never across a cut and never over a still.
#include "engine/video.h"

// standard library
#include <algorithm>
#include <deque>
#include <memory>

// ours
#include "engine/session.h"

namespace brisora::video {
namespace {

// Turns a stream of frames into a smoother one, pulled a frame at a time through the function
// smooth_frames returns. Slow films go through Doubling, which follows every source frame with one
// more; the others go through Repeats, which keeps the count and swaps short runs of near-equal
// frames for new ones. Both judge pairs with _change and get new frames from Interpolator::run.
// The sequences hold state, so calls must not overlap, and the interpolator and cancel flag must
// outlive the returned function.
constexpr int MODEL_MULTIPLE = 64;

// One frame / 255, channels first, padded to ph × pw with copies of its last row and column.
void to_padded_planes(const Frame& f, int ph, int pw, float* dst) {
    const int h = f.height(), w = f.width();
    const std::size_t plane = std::size_t(ph) * std::size_t(pw);
    parallel_for(ph, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* src = f.row<std::uint8_t>(std::min(y, h - 1));
            for (int c = 0; c < 3; ++c) {
                float* row = dst + std::size_t(c) * plane + std::size_t(y) * pw;
                for (int x = 0; x < pw; ++x) row[x] = float(src[std::size_t(std::min(x, w - 1)) * 3 + c]) / 255.0f;
            }
        }
    });
}

std::uint8_t to_level(float v) {
    // NaN counts as 0: the cast of a NaN is undefined.
    if (!(v > 0.0f)) return 0;
    // Rounds to the nearest level: 0.5 gives 127.5 + 0.5 = 128, and 1 gives 255.5, which the cast
    // cuts to 255.
    return std::uint8_t(std::min(v, 1.0f) * 255.0f + 0.5f);
}

void check_frame(const Frame& f) {
    if (f.dtype() != DType::U8 || f.channels() != 3 || f.empty()) throw ValueError("a frame must be 8-bit RGB");
}

// Below SMOOTH_DOUBLE_BELOW: f0, new(f0, f1), f1, …, f(n−1), f(n−1). Reads one frame ahead.
class Doubling {
public:
    Doubling(FrameSource frames, Interpolator& interpolator, const CancelFlag* cancel)
        : _frames(std::move(frames)), _interpolator(interpolator), _cancel(cancel) {}

    // Calls take turns: one reads ahead and passes _prev on, the next gives the frame between.
    // Three frames in give six out: f0, new, f1, new, f2, f2.
    std::optional<Frame> operator()() {
        // Looked at before _done, which is already set when the closing repeat is queued.
        if (!_queue.empty()) {
            Frame f = std::move(_queue.front());
            _queue.pop_front();
            return f;
        }
        if (_done) return std::nullopt;
        if (!_started) {
            _started = true;
            _prev = _frames();
            if (!_prev) {
                _done = true;
                return std::nullopt;
            }
        }
        if (_next) {
            // The frame between the previous one (already passed on) and the next.
            if (_cancel && _cancel->load()) throw Cancelled();
            // Across a cut the earlier frame is shown twice, so two scenes are not mixed and the
            // count still doubles.
            Frame mid = _change(*_prev, *_next) > _CUT ? *_prev : _interpolator.run(*_prev, *_next, 0.5, _cancel);
            _prev = std::move(_next);
            // A moved-from optional still counts as filled; without the reset the next call would
            // come here again instead of reading a frame.
            _next.reset();
            return mid;
        }
        _next = _frames();
        if (_next) return *_prev;
        _done = true;
        // The last frame has no follower, so it is repeated to keep the count even. The copy must
        // be queued before _prev is moved out.
        _queue.push_back(*_prev);
        return std::move(_prev);
    }

private:
    FrameSource _frames;
    Interpolator& _interpolator;
    const CancelFlag* _cancel;
    std::optional<Frame> _prev, _next;
    std::deque<Frame> _queue;
    bool _started = false, _done = false;
};

// At and above SMOOTH_DOUBLE_BELOW: as many frames as come in, runs of one or two repeats
// replaced by new frames between the frames around them. Reads at most _MAX_REPEATS + 1 ahead.
class Repeats {
public:
    Repeats(FrameSource frames, Interpolator& interpolator, const CancelFlag* cancel)
        : _frames(std::move(frames)), _interpolator(interpolator), _cancel(cancel) {}

    std::optional<Frame> operator()() {
        // A held repeat puts nothing in the queue, so one call may read several frames before it
        // has one to give.
        while (_queue.empty() && !_ended) {
            std::optional<Frame> f = _frames();
            if (!f) {
                _ended = true;
                // No later frame is left to interpolate towards, so the held repeats go out as
                // they came.
                for (Frame& held : _held) _queue.push_back(std::move(held));
                _held.clear();
                break;
            }
            take(std::move(*f));
        }
        if (_queue.empty()) return std::nullopt;
        Frame f = std::move(_queue.front());
        _queue.pop_front();
        return f;
    }

private:
    void take(Frame f) {
        // The comparison is with the last frame that was no repeat, not with the one just before,
        // so a slow drift adds up until it counts as a change.
        if (_last && _change(*_last, f) < _REPEAT) {
            if (_long_run) {
                _queue.push_back(std::move(f));
            } else if (int(_held.size()) < _MAX_REPEATS) {
                _held.push_back(std::move(f));
            } else {
                // A still picture: left as it is.
                _long_run = true;
                // The held frames came first and must leave first; from here on further repeats
                // pass straight through.
                for (Frame& held : _held) _queue.push_back(std::move(held));
                _held.clear();
                _queue.push_back(std::move(f));
            }
            return;
        }
        if (!_held.empty()) {
            if (_change(*_last, f) <= _CUT) {
                // As many new frames as were held, evenly spaced: two repeats give n = 3 and times
                // 1/3 and 2/3.
                const int n = int(_held.size()) + 1;
                for (int k = 1; k < n; ++k) {
                    if (_cancel && _cancel->load()) throw Cancelled();
                    _queue.push_back(_interpolator.run(*_last, f, double(k) / n, _cancel));
                }
            } else {
                for (Frame& held : _held) _queue.push_back(std::move(held));
            }
            _held.clear();
        }
        // A different frame ends the still, so the next short run can be filled again.
        _long_run = false;
        _queue.push_back(f);
        _last = std::move(f);
    }

    FrameSource _frames;
    Interpolator& _interpolator;
    const CancelFlag* _cancel;
    std::optional<Frame> _last;
    std::vector<Frame> _held;
    std::deque<Frame> _queue;
    bool _long_run = false, _ended = false;
};

}  // namespace

Interpolator::Interpolator(_Runner& runner) : runner(runner) {
    std::optional<models::ModelSpec> found = models::for_role(models::INTERPOLATE, QUALITY);
    if (!found) throw ValueError(restore::NO_RESTORE_MODEL);
    spec = *found;
}

Frame Interpolator::run(const Frame& a, const Frame& b, double t, const CancelFlag* cancel) {
    check_frame(a);
    check_frame(b);
    if (!a.same_shape(b)) throw ValueError("frames of different sizes");
    const int h = a.height(), w = a.width();
    // The outer remainder turns a full 64 into 0: a height of 1080 gains 8 and becomes 1088, while
    // a width of 1920 stays.
    const int ph = h + (MODEL_MULTIPLE - h % MODEL_MULTIPLE) % MODEL_MULTIPLE;
    const int pw = w + (MODEL_MULTIPLE - w % MODEL_MULTIPLE) % MODEL_MULTIPLE;
    const std::size_t plane = std::size_t(ph) * std::size_t(pw);
    std::vector<float> in0(plane * 3), in1(plane * 3);
    to_padded_planes(a, ph, pw, in0.data());
    to_padded_planes(b, ph, pw, in1.data());
    float timestep = float(t);
    const std::vector<session::NamedTensor> feeds = {
        {"img0", session::Tensor::view(in0.data(), {1, 3, ph, pw})},
        {"img1", session::Tensor::view(in1.data(), {1, 3, ph, pw})},
        {"timestep", session::Tensor::view(&timestep, {1, 1, 1, 1})},
    };
    const session::Tensor out = runner.run(spec, feeds, session::Tile(ph, pw), cancel);
    const auto& s = out.shape();
    // The copy below indexes the raw output by ph and pw, so another shape would read the wrong
    // values or past the end. Only the first picture of the batch is used.
    if (s.size() != 4 || s[0] < 1 || s[1] != 3 || s[2] != ph || s[3] != pw)
        throw RuntimeError("model '" + spec.id + "' gave an output of the wrong shape");
    Frame result = Array::uninit(h, w, 3, DType::U8);
    const float* o = out.data();
    // The padding lies at the bottom and right, so reading the first h rows and w columns drops it
    // without an offset.
    parallel_for(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* dst = result.row<std::uint8_t>(y);
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    dst[3 * x + c] = to_level(o[std::size_t(c) * plane + std::size_t(y) * pw + x]);
        }
    });
    return result;
}

double _change(const Frame& a, const Frame& b) { return _mean_difference(_small_grey(a), _small_grey(b)); }

FrameSource smooth_frames(FrameSource frames, double fps, Interpolator& interpolator, const CancelFlag* cancel) {
    // std::function needs copyable callables: the sequence's state lives behind a shared pointer.
    if (fps < SMOOTH_DOUBLE_BELOW) {
        auto seq = std::make_shared<Doubling>(std::move(frames), interpolator, cancel);
        // Copies of the returned function share one sequence, so a frame drawn through one copy is
        // gone for the others.
        return [seq] { return (*seq)(); };
    }
    auto seq = std::make_shared<Repeats>(std::move(frames), interpolator, cancel);
    return [seq] { return (*seq)(); };
}

}  // namespace brisora::video
