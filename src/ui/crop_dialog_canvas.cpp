// The crop canvas: the tilted frame, the crop with its shade, border, handles and guides, and its pointer editing.
#include "ui/crop_dialog.h"

// standard library
#include <algorithm>
#include <cmath>

// Qt
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

namespace brisora::ui {

// Draws the frame with the crop over it and turns pointer drags into a new crop. _image_rect gives
// the one offset and scale that painting, hit testing and _to_frame share, so what is drawn and
// what is grabbed agree. A press picks a mode with _hit and keeps the old crop in _drag; moves
// compute the crop from that start, not from the previous move, and the release ends the drag.
// set_frame has to come before set_fraction, which multiplies by the frame size. The scaled pixmap
// is kept until the frame or the widget's size changes.
const std::map<std::string, Qt::CursorShape> _CropCanvas::_CURSORS = {
    {"t", Qt::SizeVerCursor},    {"b", Qt::SizeVerCursor},    {"l", Qt::SizeHorCursor},
    {"r", Qt::SizeHorCursor},    {"tl", Qt::SizeFDiagCursor}, {"br", Qt::SizeFDiagCursor},
    {"tr", Qt::SizeBDiagCursor}, {"bl", Qt::SizeBDiagCursor}, {"move", Qt::SizeAllCursor},
    {"new", Qt::CrossCursor},
};

namespace {

const QColor BACKGROUND(32, 32, 32);
const QColor SHADE(0, 0, 0, 150);

double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
bool has(const std::string& mode, char letter) { return mode.find(letter) != std::string::npos; }

}  // namespace

_CropCanvas::_CropCanvas(QWidget* parent) : QWidget(parent) {
    // Without tracking, Qt sends moves only while a button is down, and the cursor would not
    // follow the handles on hover.
    setMouseTracking(true);
    setMinimumSize(360, 240);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// ---- frame, crop and maps ------------------------------------------------------------

void _CropCanvas::set_frame(const QImage& image, double frame_w, double frame_h) {
    _image = image;
    // The next paint scales the new image; without this the old picture would stay on screen.
    _pixmap.reset();
    _fw = frame_w;
    _fh = frame_h;
    update();
}

void _CropCanvas::set_fraction(const std::optional<edits::Crop>& crop) {
    const edits::Crop c = crop.value_or(edits::Crop{0.0, 0.0, 1.0, 1.0});
    _rect = {c.x * _fw, c.y * _fh, (c.x + c.w) * _fw, (c.y + c.h) * _fh};
    update();
}

edits::Crop _CropCanvas::fraction() const {
    const auto [x0, y0, x1, y1] = _rect;
    return {x0 / _fw, y0 / _fh, (x1 - x0) / _fw, (y1 - y0) / _fh};
}

void _CropCanvas::set_ratio(std::optional<double> ratio) {
    _ratio = ratio;
    if (!ratio) return;
    const double cx = (_rect[0] + _rect[2]) / 2, cy = (_rect[1] + _rect[3]) / 2;
    // The widest rectangle whose height also fits. In a 6000 × 4000 frame at 1:1 that is 4000 ×
    // 4000; around a centre at x = 5000 it would start at 3000, and the next line moves it back to
    // 2000 so it ends at the frame's edge.
    const double w = std::min(_fw, _fh * *ratio), h = w / *ratio;
    const double x = std::min(std::max(cx - w / 2, 0.0), _fw - w);
    const double y = std::min(std::max(cy - h / 2, 0.0), _fh - h);
    _rect = {x, y, x + w, y + h};
    update();
    emit cropChanged();
}

std::pair<QRectF, double> _CropCanvas::_image_rect() const {
    // The margin leaves room for the half of a handle that sticks out when the crop touches the
    // frame's edge. A 618 × 418 widget leaves 600 × 400, so a 6000 × 4000 frame gets k = 0.1.
    const QRectF avail = QRectF(rect()).adjusted(_HANDLE, _HANDLE, -_HANDLE, -_HANDLE);
    const double k = std::min(avail.width() / _fw, avail.height() / _fh);
    const double w = _fw * k, h = _fh * k;
    const QPointF c = avail.center();
    return {QRectF(c.x() - w / 2, c.y() - h / 2, w, h), k};
}

// Does not clamp: a pointer in the margin gives values below 0 or beyond the frame, and callers
// limit them.
QPointF _CropCanvas::_to_frame(const QPointF& pos) const {
    const auto [r, k] = _image_rect();
    return {(pos.x() - r.x()) / k, (pos.y() - r.y()) / k};
}

QRectF _CropCanvas::_screen_rect() const {
    const auto [r, k] = _image_rect();
    const auto [x0, y0, x1, y1] = _rect;
    return QRectF(r.x() + x0 * k, r.y() + y0 * k, (x1 - x0) * k, (y1 - y0) * k);
}

// ---- painting --------------------------------------------------------------------------

void _CropCanvas::resizeEvent(QResizeEvent* event) {
    _pixmap.reset();
    QWidget::resizeEvent(event);
}

void _CropCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), BACKGROUND);
    if (!_image) return;
    const auto [r, k] = _image_rect();
    const double dpr = devicePixelRatioF();
    if (!_pixmap) {
        // At least one device pixel each way: a thin panorama must not vanish.
        const int pw = std::max(1, int(r.width() * dpr)), ph = std::max(1, int(r.height() * dpr));
        QPixmap pixmap = QPixmap::fromImage(_image->scaled(pw, ph, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        // The pixmap is built in device pixels, and this makes it cover r in widget units: at a
        // ratio of 2, 1200 pixels are drawn 600 wide.
        pixmap.setDevicePixelRatio(dpr);
        _pixmap = std::move(pixmap);
        ++_pixmap_builds;
    }
    p.drawPixmap(r.topLeft(), *_pixmap);

    const QRectF s = _screen_rect();
    // The strips above and below take the full width and the side strips only the crop's height.
    // They must not overlap, because the shade is translucent and would darken twice.
    p.fillRect(QRectF(r.left(), r.top(), r.width(), s.top() - r.top()), SHADE);
    p.fillRect(QRectF(r.left(), s.bottom(), r.width(), r.bottom() - s.bottom()), SHADE);
    p.fillRect(QRectF(r.left(), s.top(), s.left() - r.left(), s.height()), SHADE);
    p.fillRect(QRectF(s.right(), s.top(), r.right() - s.right(), s.height()), SHADE);

    p.setRenderHint(QPainter::Antialiasing);
    // The straightening grid takes precedence over the thirds shown during a drag. n parts need n
    // - 1 lines each way, so 7 or 2.
    const int n = grid ? 8 : (_drag ? 3 : 0);
    if (n) {
        p.setPen(QPen(QColor(255, 255, 255, n == 3 ? 110 : 80), 1));
        for (int i = 1; i < n; ++i) {
            const double x = s.left() + s.width() * i / n;
            p.drawLine(QPointF(x, s.top()), QPointF(x, s.bottom()));
            const double y = s.top() + s.height() * i / n;
            p.drawLine(QPointF(s.left(), y), QPointF(s.right(), y));
        }
    }
    p.setPen(QPen(Qt::white, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRect(s);

    p.setPen(QPen(QColor(0, 0, 0, 160), 1));
    p.setBrush(Qt::white);
    const double half = _HANDLE / 2;
    for (double x : {s.left(), s.center().x(), s.right()})
        for (double y : {s.top(), s.center().y(), s.bottom()}) {
            // Skips the centre of the nine positions, leaving eight handles. A crop of zero size,
            // as right after a press for a new one, draws none, since all nine coincide.
            if (x == s.center().x() && y == s.center().y()) continue;
            p.drawRect(QRectF(x - half, y - half, _HANDLE, _HANDLE));
        }
}

// ---- pointer editing -------------------------------------------------------------------

std::string _CropCanvas::_hit(const QPointF& pos) const {
    const QRectF s = _screen_rect();
    const double x = pos.x(), y = pos.y();
    const bool near_l = std::abs(x - s.left()) <= _GRAB, near_r = std::abs(x - s.right()) <= _GRAB;
    const bool near_t = std::abs(y - s.top()) <= _GRAB, near_b = std::abs(y - s.bottom()) <= _GRAB;
    const bool inside_x = s.left() - _GRAB <= x && x <= s.right() + _GRAB;
    const bool inside_y = s.top() - _GRAB <= y && y <= s.bottom() + _GRAB;
    std::string mode;
    if (near_t && inside_x) mode += 't';
    else if (near_b && inside_x) mode += 'b';
    if (near_l && inside_y) mode += 'l';
    else if (near_r && inside_y) mode += 'r';
    if (!mode.empty()) return mode;
    return s.contains(pos) ? "move" : "new";
}

// The smaller the frame is drawn, the more frame pixels this is: at k = 0.1 it is 240.
double _CropCanvas::_min_size() const { return _MIN_SCREEN / _image_rect().second; }

_CropCanvas::Rect _CropCanvas::_resize(const std::string& mode, double px, double py, const Rect& start) const {
    const double fw = _fw, fh = _fh, m = _min_size();
    auto [x0, y0, x1, y1] = start;
    px = clamp(px, 0.0, fw);
    py = clamp(py, 0.0, fh);
    if (!_ratio) {
        // The opposite edge stays and the dragged one stops m short of it: with x1 = 1000 and m =
        // 240, a pointer at 900 gives x0 = 760.
        if (has(mode, 'l')) x0 = std::min(px, x1 - m);
        if (has(mode, 'r')) x1 = std::max(px, x0 + m);
        if (has(mode, 't')) y0 = std::min(py, y1 - m);
        if (has(mode, 'b')) y1 = std::max(py, y0 + m);
        // The minimum can push an edge out of the frame (x1 = 100 and m = 240 give -140), so the
        // frame has the last word and the side may end up below m.
        return {std::max(x0, 0.0), std::max(y0, 0.0), std::min(x1, fw), std::min(y1, fh)};
    }
    const double ratio = *_ratio;
    const bool l = has(mode, 'l'), t = has(mode, 't');
    if (mode.size() == 2) {
        // The opposite corner stays; the crop grows on the dragged corner's side, never flips.
        const double ax = l ? x1 : x0, ay = t ? y1 : y0;
        const double room_x = l ? ax : fw - ax, room_y = t ? ay : fh - ay;
        // Takes the larger of the widths the two axes ask for. At ratio 1.5 a pointer 600 away
        // both ways asks for 600 and 900, giving 900 × 600. The room is applied after the minimum,
        // so the frame wins over it.
        double w = std::max({std::abs(px - ax), std::abs(py - ay) * ratio, m});
        w = std::min({w, room_x, room_y * ratio});
        const double h = w / ratio;
        const double nx0 = l ? ax - w : ax, ny0 = t ? ay - h : ay;
        return {nx0, ny0, nx0 + w, ny0 + h};
    }
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    if (mode == "l" || mode == "r") {
        const double ax = l ? x1 : x0;
        double w = std::max(std::abs(px - ax), m);
        // The crop grows evenly about its centre line, so its height is limited to twice the
        // distance to the nearer frame edge: with cy = 1000, fh = 4000 and ratio 1.5, at most 2000
        // high and 3000 wide.
        w = std::min({w, l ? ax : fw - ax, 2 * std::min(cy, fh - cy) * ratio});
        const double h = w / ratio, nx0 = l ? ax - w : ax;
        return {nx0, cy - h / 2, nx0 + w, cy + h / 2};
    }
    const double ay = t ? y1 : y0;
    // The same for the top and bottom edges with the height leading, so here the minimum applies
    // to the height.
    double h = std::max(std::abs(py - ay), m);
    h = std::min({h, t ? ay : fh - ay, 2 * std::min(cx, fw - cx) / ratio});
    const double w = h * ratio, ny0 = t ? ay - h : ay;
    return {cx - w / 2, ny0, cx + w / 2, ny0 + h};
}

void _CropCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !_image) return;
    const std::string mode = _hit(event->position());
    QPointF p = _to_frame(event->position());
    // A press in the margin starts the new crop on the frame's edge.
    if (mode == "new") p = QPointF(clamp(p.x(), 0.0, _fw), clamp(p.y(), 0.0, _fh));
    const Rect start = _rect;
    if (mode == "new") _rect = {p.x(), p.y(), p.x(), p.y()};
    _drag = Drag{mode, p.x(), p.y(), start};
    update();
}

void _CropCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (!_drag) {
        // at() throws for an unknown key, so each mode _hit can return needs an entry in _CURSORS.
        setCursor(QCursor(_CURSORS.at(_hit(event->position()))));
        return;
    }
    const Drag& d = *_drag;
    const QPointF p = _to_frame(event->position());
    if (d.mode == "move") {
        const auto [x0, y0, x1, y1] = d.start;
        const double w = x1 - x0, h = y1 - y0;
        const double x = std::min(std::max(x0 + p.x() - d.sx, 0.0), _fw - w);
        const double y = std::min(std::max(y0 + p.y() - d.sy, 0.0), _fh - h);
        _rect = {x, y, x + w, y + h};
    } else if (d.mode == "new") {
        // The corner is chosen again at each move, so a new crop may flip across the press point.
        // The start rectangle is that single point, which makes it the fixed corner whichever way
        // the pointer goes.
        const std::string corner = std::string(p.y() < d.sy ? "t" : "b") + (p.x() < d.sx ? "l" : "r");
        _rect = _resize(corner, p.x(), p.y(), {d.sx, d.sy, d.sx, d.sy});
    } else {
        _rect = _resize(d.mode, p.x(), p.y(), d.start);
    }
    update();
    emit cropChanged();
}

void _CropCanvas::mouseReleaseEvent(QMouseEvent*) {
    // Any button ends a drag; a new crop smaller than the minimum gives back the old one.
    if (_drag && _drag->mode == "new") {
        const double m = _min_size();
        // _resize already applies a minimum, so this catches a press without a move, a start too
        // close to the frame's edge, and a locked ratio that leaves the other side short: at 16:9
        // a width of 240 is only 135 high.
        if (_rect[2] - _rect[0] < m || _rect[3] - _rect[1] < m) {
            _rect = _drag->start;
            // Moves have already reported the discarded crop, so the dialog must hear of the
            // restored one.
            emit cropChanged();
        }
    }
    _drag.reset();
    update();
}

}  // namespace brisora::ui
