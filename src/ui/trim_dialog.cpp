// The trim dialog: slider, bar, start and end, the range line, and the frame grabber's thread.
#include "ui/trim_dialog.h"

// standard library
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <system_error>

// system
#include <pthread.h>

// Qt
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QSlider>
#include <QVBoxLayout>

// ours
#include "foundation/i18n.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace brisora::ui {

namespace {

// Lets the user pick the stretch of a video to keep while a second thread decodes preview frames.
// A slider move reaches `_on_position`, which posts a request to the grabber; the decoded picture
// returns through the receiver and a queued signal to `_on_frame` on the GUI thread. The buttons
// change only `_start_ms` and `_end_ms`, and `_refresh` redraws the texts and the bar from them.
// On closing, the grabber is stopped before the receiver is cleared, and the thread works on
// shared state, so it can outlive both grabber and dialog.
QString tr_q(std::string_view key) { return QString::fromStdString(i18n::tr(key)); }
QString tr_q(std::string_view key, std::initializer_list<i18n::Field> fields) {
    return QString::fromStdString(i18n::tr(key, fields));
}

/// A double as an int without undefined behaviour: NaN gives 0, the rest is clamped.
int to_int(double value) {
    // std::clamp hands a NaN back unchanged, because its comparisons are false, and casting that
    // to int is undefined.
    if (std::isnan(value)) return 0;
    return int(std::clamp(value, double(INT_MIN), double(INT_MAX)));
}

/// Seconds to whole milliseconds, halves to even (1.001 s is 1001 ms, not 1000).
int to_ms(double seconds) { return to_int(std::nearbyint(seconds * _MS)); }

constexpr int TEN_SECONDS_MS = 10 * _MS;
const int MIN_TRIM_MS = int(MIN_TRIM_SECONDS * _MS);

}  // namespace

// ---- texts ----------------------------------------------------------------------------

QString fmt_clock(double seconds) {
    // Whole tenths in 64 bits; a NaN or a negative reads 0, a huge value stays in range.
    double tenths = std::nearbyint(std::max(0.0, std::isnan(seconds) ? 0.0 : seconds) * 10);
    const long long t = (long long)std::min(tenths, 1e15);
    // Rounding came before this split, so a carry reaches the minutes: 59.96 s is 600 tenths,
    // whole 60 and tenth 0, shown as "1:00.0". Likewise 3725.26 s is 37253 tenths and reads
    // "1:02:05.3".
    const long long whole = t / 10, tenth = t % 10;
    const long long hours = whole / 3600, rest = whole % 3600;
    const long long minutes = rest / 60, secs = rest % 60;
    char text[48];
    if (hours > 0)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%lld", hours, minutes, secs, tenth);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld.%lld", minutes, secs, tenth);
    return QString::fromLatin1(text);
}

QString describe(const video_io::Trim& trim, double duration) {
    return fmt_clock(trim.first) + QStringLiteral("–") + fmt_clock(trim.second.value_or(duration));
}

int _frame_ms_for(double fps) {
    // Written as a negation so that a NaN rate also takes this branch.
    if (!(fps > 0)) return 33;
    // 25 fps gives 40 ms; 5000 fps rounds to 0 and is raised to 1, so the slider step is never
    // zero.
    return std::max(1, to_int(std::nearbyint(_MS / fps)));
}

// ---- frame grabber --------------------------------------------------------------------

video_io::Size _FrameGrabber::decode_size(int video_w, int video_h, int width) {
    // The inner maximum prevents a division by zero for a video without a width.
    const double factor = std::min(1.0, double(width) / std::max(1, video_w));
    const int w = to_int(std::trunc(video_w * factor)) / 2 * 2;
    // Halving and doubling as integers drops an odd last pixel: 1280 × 722 at width 640 has factor
    // 0.5, so 361 becomes 360.
    const int h = to_int(std::trunc(video_h * factor)) / 2 * 2;
    return {std::max(2, w), std::max(2, h)};
}

_FrameGrabber::_FrameGrabber(const video_io::VideoInfo& info, Callback on_frame, int width, Decoder decode)
    : _state(std::make_shared<State>()) {
    _state->info = info;
    _state->on_frame = std::move(on_frame);
    _state->decode = decode ? std::move(decode) : [](const video_io::VideoInfo& v, int index, video_io::Size size) {
        return video_io::read_frames(v, index, 1, size);
    };
    _state->size = decode_size(info.width, info.height, width);
    // Started last, because the thread reads the info, decoder, callback and size without the
    // lock. The lambda captures the shared state and not `this`, so the grabber may be destroyed
    // while a decode still runs.
    _thread = std::thread([state = _state] { _run(state); });
}

_FrameGrabber::~_FrameGrabber() { _stop(false); }

void _FrameGrabber::request(int ms) {
    // At 25 fps, 1500 ms is frame 37.5 and becomes 37, the frame on screen at that moment.
    request_frame(to_int(std::trunc(double(ms) / _MS * _state->info.fps)), ms);
}

void _FrameGrabber::request_frame(int index, std::optional<int> tag) {
    // Counting at least one frame keeps the clamp range valid, 0 to 0, even when the video reports
    // none.
    const int last = std::max(1, _state->info.frames()) - 1;
    {
        std::lock_guard hold(_state->lock);
        // Overwrites a request not yet taken, so dragging the slider builds no queue. The default
        // tag is the index before clamping.
        _state->request = std::pair{std::clamp(index, 0, last), tag.value_or(index)};
    }
    _state->cond.notify_one();
}

void _FrameGrabber::stop() { _stop(true); }

void _FrameGrabber::_stop(bool wait) {
    bool ended;
    {
        std::unique_lock hold(_state->lock);
        _state->stopped = true;
        _state->cond.notify_all();
        // The wait releases the lock, which the thread needs in order to see `stopped` and later
        // to set `ended`.
        if (wait && _thread.joinable())
            _state->ended_cond.wait_for(hold, _stop_wait, [&] { return _state->ended; });
        ended = _state->ended;
    }
    // True when an earlier call already joined or detached the thread, as when the destructor
    // follows `stop`; doing either again would throw.
    if (!_thread.joinable()) return;
    // An ended thread is only leaving its function; one still decoding ends by itself and
    // keeps its state alive through its own reference.
    if (ended)
        _thread.join();
    else
        _thread.detach();
}

void _FrameGrabber::_run(const std::shared_ptr<State>& state) {
    use_thread_signal_stack();
    ::pthread_setname_np(::pthread_self(), "trim-frames");
    try {
        for (;;) {
            std::pair<int, int> job;
            {
                std::unique_lock hold(state->lock);
                // The predicate also catches a request or stop made before this wait began, whose
                // notification nobody heard.
                state->cond.wait(hold, [&] { return state->request || state->stopped; });
                // A stop wins over a request that is still pending.
                if (state->stopped) break;
                job = *state->request;
                // Emptied before decoding, so a request arriving during the decode is kept for the
                // next round.
                state->request.reset();
            }
            std::vector<Array> frames;
            try {
                frames = state->decode(state->info, job.first, state->size);
            } catch (const IoError&) {
                continue;  // the decoder could not start or be read: keep the last picture
            } catch (const std::system_error&) {
                continue;
            }
            if (frames.empty()) continue;
            const Array& frame = frames.front();
            // The image below reads three bytes per pixel, so any other layout is skipped and the
            // last picture stays.
            if (frame.empty() || frame.dtype() != DType::U8 || frame.channels() != 3) continue;
            // This constructor only wraps the frame's buffer, with its row length as stride. The
            // copy gives the image its own pixels, since `frames` dies at the end of this round
            // while the queued signal still carries the image.
            const QImage image = QImage(frame.bytes(), frame.width(), frame.height(), qsizetype(frame.row_values()),
                                        QImage::Format_RGB888)
                                     .copy();
            {
                // Drops a frame whose decode was overtaken by a stop. The lock is released before
                // the callback, so requests never wait for the receiver.
                std::lock_guard hold(state->lock);
                if (state->stopped) break;
            }
            state->on_frame(job.second, image);  // throws once nobody receives frames
        }
    } catch (...) {
        // A receiver that is gone, or any other failure: the thread ends quietly.
    }
    {
        // Reached after a normal end and after an exception alike; otherwise `stop` would sit out
        // its full wait.
        std::lock_guard hold(state->lock);
        state->ended = true;
    }
    state->ended_cond.notify_all();
}

// ---- the bar ----------------------------------------------------------------------------

_TrimStrip::_TrimStrip(QWidget* parent) : QWidget(parent) {
    setFixedHeight(14);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void _TrimStrip::set_state(int total, int start, int end, int pos) {
    // Keeps the divisions in `paintEvent` away from zero.
    _total = std::max(1, total);
    _start = start;
    _end = end;
    _pos = pos;
    update();
}

void _TrimStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double w = width(), h = height();
    const QRectF track(0, 3, w, h - 6);
    p.setBrush(palette().color(QPalette::Mid));
    p.drawRoundedRect(track, 3, 3);
    // The products are doubles, so long videos cannot overflow them. With 600 px and a total of
    // 60000 ms, a start of 10000 ms lies at x = 100.
    const double x0 = w * _start / _total, x1 = w * _end / _total;
    p.setBrush(palette().color(QPalette::Highlight));
    // At least 2 px wide, so a very short stretch of a long video stays visible.
    p.drawRoundedRect(QRectF(x0, track.top(), std::max(2.0, x1 - x0), track.height()), 3, 3);
    p.setBrush(palette().color(QPalette::Text));
    p.drawRect(QRectF(w * _pos / _total - 1, 0, 2, h));
}

// ---- the dialog -------------------------------------------------------------------------

TrimDialog::TrimDialog(const video_io::VideoInfo& info, const std::optional<video_io::Trim>& trim,
                       const QString& name, QWidget* parent, _FrameGrabber::Decoder decode)
    : QDialog(parent) {
    setWindowTitle(name.isEmpty() ? tr_q("add.trim") : tr_q("trim.title", {{"name", name.toStdString()}}));
    _duration_ms = std::max(1, to_int(std::trunc(info.duration * _MS)));
    _frame_ms = _frame_ms_for(info.fps);
    const video_io::Trim start = trim.value_or(video_io::Trim{0.0, std::nullopt});
    _start_ms = to_ms(start.first);
    // An open end is held as the full duration; `trim` turns it back into none.
    _end_ms = start.second ? to_ms(*start.second) : _duration_ms;

    auto* col = new QVBoxLayout(this);
    col->setSpacing(10);
    col->addWidget(new theme::WrapLabel(tr_q("trim.intro"), this));

    _preview = new QLabel(this);
    _preview->setAlignment(Qt::AlignCenter);
    // 320 × 180, a 16:9 area. The explicit minimum also lets the dialog shrink again, as a label
    // otherwise demands the size of its pixmap.
    _preview->setMinimumSize(PREVIEW_WIDTH / 2, PREVIEW_WIDTH * 9 / 32);
    _preview->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    _preview->setStyleSheet(QStringLiteral("background: black; border-radius: 6px;"));
    col->addWidget(_preview, 1);

    slider = new QSlider(Qt::Horizontal, this);
    slider->setRange(0, _duration_ms);
    slider->setSingleStep(_frame_ms);
    slider->setPageStep(_MS);
    slider->setMinimumHeight(24);
    // `_on_position` uses `_grabber` unchecked, so nothing may move the slider before the grabber
    // is made further down.
    connect(slider, &QSlider::valueChanged, this, &TrimDialog::_on_position);
    col->addWidget(slider);

    _strip = new _TrimStrip(this);
    col->addWidget(_strip);

    auto* row = new QHBoxLayout();
    _pos_label = new QLabel(this);
    row->addWidget(_pos_label);
    row->addStretch(1);
    auto button = [&](std::string_view text, std::string_view tooltip, void (TrimDialog::*slot)()) {
        auto* b = new QPushButton(tr_q(text), this);
        if (!tooltip.empty()) b->setToolTip(tip(tr_q(tooltip)));
        connect(b, &QPushButton::clicked, this, slot);
        row->addWidget(b);
        return b;
    };
    start_btn = button("trim.start", "trim.start.tip", &TrimDialog::set_start);
    end_btn = button("trim.end", "trim.end.tip", &TrimDialog::set_end);
    try_btn = button("trim.try", "trim.try.tip", &TrimDialog::ten_seconds);
    whole_btn = button("trim.whole", "", &TrimDialog::reset);
    col->addLayout(row);

    _range_label = new QLabel(this);
    _range_label->setStyleSheet(QStringLiteral("font-weight: 600;"));
    col->addWidget(_range_label);
    _warning = new QLabel(this);
    _warning->setStyleSheet(QStringLiteral("color: ") + theme::warning_color() + QStringLiteral(";"));
    col->addWidget(_warning);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    col->addWidget(buttons);

    new QShortcut(QKeySequence(Qt::Key_I), this, this, &TrimDialog::set_start);
    new QShortcut(QKeySequence(Qt::Key_O), this, this, &TrimDialog::set_end);

    // The signal is emitted on the grabber's thread; the queued connection moves `_on_frame`,
    // which touches widgets, to the GUI thread.
    connect(this, &TrimDialog::_frameReady, this, &TrimDialog::_on_frame, Qt::QueuedConnection);
    _receiver = std::make_shared<_Receiver>();
    _receiver->dialog = this;
    // The callback holds the receiver, not the dialog, and keeps its lock during the emit, so the
    // dialog cannot be released halfway through.
    _grabber = std::make_unique<_FrameGrabber>(
        info,
        [receiver = _receiver](int tag, const QImage& image) {
            std::lock_guard hold(receiver->lock);
            if (!receiver->dialog) throw RuntimeError("the trim dialog is gone");
            emit receiver->dialog->_frameReady(tag, image);
        },
        PREVIEW_WIDTH, std::move(decode));

    resize(PREVIEW_WIDTH + 40, 560);
    slider->setValue(_start_ms);
    // setValue emits nothing when the start is 0, the slider's initial value, so the first frame
    // and texts are asked for here.
    _on_position(slider->value());
    slider->setFocus();
}

TrimDialog::~TrimDialog() {
    // Normally `done` stopped the grabber; otherwise it must not reach this dialog any more.
    _release_receiver();
}

void TrimDialog::_release_receiver() {
    std::lock_guard hold(_receiver->lock);
    _receiver->dialog = nullptr;
}

std::optional<video_io::Trim> TrimDialog::trim() const {
    // An end less than or exactly one frame short counts as the end: with 10000 ms and 40 ms
    // frames, 9960 does and 9959 does not.
    const bool at_end = (long long)_end_ms >= (long long)_duration_ms - _frame_ms;
    if (_start_ms <= 0 && at_end) return std::nullopt;
    return video_io::Trim{double(_start_ms) / _MS,
                          at_end ? std::nullopt : std::optional<double>(double(_end_ms) / _MS)};
}

void TrimDialog::set_start() {
    const int p = slider->value();
    // Exactly the minimum is accepted: with the end at 10000 ms, 9500 passes and 9501 is refused.
    // A refusal leaves the old start in place.
    if ((long long)p > (long long)_end_ms - MIN_TRIM_MS) {
        _warning->setText(tr_q("trim.start_after_end"));
        return;
    }
    _start_ms = p;
    _refresh();
}

void TrimDialog::set_end() {
    const int p = slider->value();
    if ((long long)p < (long long)_start_ms + MIN_TRIM_MS) {
        _warning->setText(tr_q("trim.end_before_start"));
        return;
    }
    _end_ms = p;
    _refresh();
}

void TrimDialog::ten_seconds() {
    const long long p = slider->value();
    // Near the end the stretch slides back to keep its length: at 55000 of 60000 ms it becomes
    // 50000 to 60000. A video under ten seconds is kept from 0 to its duration.
    const long long start = std::min(p, std::max(0LL, (long long)_duration_ms - TEN_SECONDS_MS));
    _start_ms = int(start);
    _end_ms = int(std::min((long long)_duration_ms, start + TEN_SECONDS_MS));
    _refresh();
}

void TrimDialog::reset() {
    _start_ms = 0;
    _end_ms = _duration_ms;
    _refresh();
}

void TrimDialog::done(int result) {
    // The grabber first: no frame is decoded for a closed dialog.
    if (_grabber) _grabber->stop();
    // The thread may have passed its last stop check just before, or `stop` may have given up
    // waiting; a late callback now throws and ends the thread.
    _release_receiver();
    QDialog::done(result);
}

void TrimDialog::_on_position(int ms) {
    _grabber->request(ms);
    _refresh();
}

void TrimDialog::_refresh() {
    // Each accepted change or slider move comes through here, so a refusal's warning lasts until
    // the next one.
    _warning->clear();
    const int pos = slider->value();
    _pos_label->setText(fmt_clock(double(pos) / _MS));
    _strip->set_state(_duration_ms, _start_ms, _end_ms, pos);
    // Asks `trim` instead of comparing positions, so the text agrees with what the caller will
    // get, including the one-frame tolerance.
    if (!trim()) {
        _range_label->setText(tr_q("trim.keeping_all"));
        return;
    }
    const auto clock = [](long long ms) { return fmt_clock(double(ms) / _MS).toStdString(); };
    _range_label->setText(tr_q("trim.keeping", {{"start", clock(_start_ms)},
                                                {"end", clock(_end_ms)},
                                                {"kept", clock((long long)_end_ms - _start_ms)},
                                                {"total", clock(_duration_ms)}}));
}

void TrimDialog::_on_frame(int, const QImage& image) {
    // The frame delivered last is the one shown: the grabber delivers in request order.
    _pixmap = QPixmap::fromImage(image);
    _show_pixmap();
}

void TrimDialog::_show_pixmap() {
    // A resize can come before the first frame has arrived.
    if (!_pixmap) return;
    // Scales from the kept full frame each time, so repeated resizing does not blur the picture
    // further.
    _preview->setPixmap(_pixmap->scaled(_preview->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void TrimDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    _show_pixmap();
}

}  // namespace brisora::ui
