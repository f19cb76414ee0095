// CompareView painting: the photo, the result right of the split line, the handle, tags and message.
#include "ui/compare_view.h"

// standard library
#include <cmath>
#include <vector>

// Qt
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

// ours
#include "engine/core.h"
#include "foundation/i18n.h"
#include "ui/compare_view_private.h"
#include "ui/ui.h"

namespace brisora::ui {

// Paints the view from back to front: background, photo, result blocks clipped to the right of the
// split line, line and handle, tags, then the message. _to_screen places photo and blocks, and
// pick_level chooses their images from the same need. The blocks are gathered first, because their
// rectangles also decide where the photo need not be drawn. Painting reads the view's state and
// changes none of it. The message is drawn even without a photo.
QString zoom_tag_text(double percent) {
    return QString::number(static_cast<long long>(round_half_even(percent))) + QLatin1Char('%');
}

namespace {

QString text_of(const char* key) {
    return QString::fromStdString(i18n::tr(key));
}

}  // namespace

void CompareView::_draw_tag(QPainter& p, QPointF at, const QString& text, bool right, bool bottom,
                            bool centre) const {
    const QFontMetrics fm = p.fontMetrics();
    const double w = fm.horizontalAdvance(text) + 18;
    const double h = fm.height() + 8;
    // The point is the tag's top left corner unless a flag makes it the right or bottom edge;
    // centre outranks right.
    const double x = centre ? at.x() - w / 2 : right ? at.x() - w : at.x();
    const double y = bottom ? at.y() - h : at.y();
    const QRectF box(x, y, w, h);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 150));
    p.drawRoundedRect(box, 6, 6);
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, text);
}

void CompareView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    const int W = width(), H = height();
    p.fillRect(rect(), palette().color(QPalette::Base));

    if (!_before.empty()) {
        // Physical pixels per source pixel, not capped: beyond the finest level pick_level returns
        // that level and drawImage enlarges it.
        const double need = _zoom * _dpr();
        const double split_x = _split_x();

        // The result blocks that meet the widget, each with the level the zoom needs.
        struct Tile {
            QRectF target;
            QImage image;
        };
        std::vector<Tile> tiles;
        if (_compare) {
            const QRectF view(0, 0, W, H);
            for (const auto& [key, levels] : _blocks) {
                if (levels->empty())
                    continue;
                const QRect source = block_rect(key);
                const QRectF target = _to_screen(source.x(), source.y(), source.width(), source.height());
                if (!target.intersects(view))
                    continue;
                QImage image = pick_level(*levels, need);
                if (!image.isNull())
                    tiles.push_back({target, std::move(image)});
            }
        }

        const QImage photo = pick_level(_before, need);
        if (!photo.isNull()) {
            // Opaque blocks right of the line paint over every pixel of their rectangle, so the
            // photo is not drawn there (shrunk by a pixel: the clip and the image round alike
            // at any device pixel ratio). The pixels stay those of photo-then-blocks.
            QRegion covered;
            if (!_draw_photo_under_blocks) {
                // Starts a whole pixel past the line rounded up: 300.3 gives 302. The photo thus
                // stays under the columns where the blocks' clip begins.
                const QRect right(int(std::ceil(split_x)) + 1, 0, W, H);
                for (const Tile& tile : tiles)
                    if (!tile.image.hasAlphaChannel())
                        covered += tile.target.toRect().adjusted(1, 1, -1, -1).intersected(right);
            }
            const QRectF photo_rect = _to_screen(0, 0, _size.width(), _size.height());
            if (covered.isEmpty()) {
                p.drawImage(photo_rect, photo);
            } else {
                // Saved so that the clip ends with the photo and does not cut the blocks and tags
                // drawn later.
                p.save();
                p.setClipRegion(QRegion(rect()).subtracted(covered));
                p.drawImage(photo_rect, photo);
                p.restore();
            }
        }

        if (_compare) {
            p.save();
            // A block crossing the line is drawn whole and cut here, which leaves the photo
            // visible on the left.
            p.setClipRect(QRectF(split_x, 0, W - split_x, H));
            for (const Tile& tile : tiles)
                p.drawImage(tile.target, tile.image);
            p.restore();

            p.setRenderHint(QPainter::Antialiasing, true);
            QPen white(Qt::white, 2);
            p.setPen(white);
            p.drawLine(QPointF(split_x, 0), QPointF(split_x, H));
            p.setBrush(accent());
            p.drawEllipse(QPointF(split_x, H / 2.0), 14, 14);
            const double cy = H / 2.0;
            // Two chevrons point away from the line: at split_x 400 the left one runs from 396 to
            // its tip at 392, the right one from 404 to 408.
            for (int d : {-1, 1}) {
                const double x = split_x + 4 * d;
                p.drawLine(QPointF(x, cy - 4), QPointF(x + 4 * d, cy));
                p.drawLine(QPointF(x + 4 * d, cy), QPointF(x, cy + 4));
            }

            _draw_tag(p, QPointF(10, 10), text_of("preview.before"));
            _draw_tag(p, QPointF(W - 10, 10), text_of("preview.after"), true);
            if (!_hint_seen)
                _draw_tag(p, QPointF(W / 2.0, H - 10), text_of("s.view.hint"), false, true, true);
            if (!_fit) {
                _draw_tag(p, QPointF(10, H - 10), zoom_tag_text(zoom_percent()), false, true);
            }
        }
    }

    if (_message.isEmpty())
        return;
    // Leaves 24 pixels at each side in a narrow widget: W = 360 gives 312, while a wide one is
    // capped at 420.
    const int wrap = std::min(420, W - 48);
    const QRect box =
        p.fontMetrics().boundingRect(QRect(0, 0, wrap, 1000), Qt::AlignCenter | Qt::TextWordWrap, _message);
    // The padding is 16 at each side and 11 above and below, which the adjusted call at the end
    // takes off again.
    QRectF area(0, 0, box.width() + 32, box.height() + 22);
    area.moveCenter(QPointF(W / 2.0, H / 2.0));
    // Over a photo the text gets its own dark backing; on the plain background the palette's text
    // colour is enough.
    if (!_before.empty()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 170));
        p.drawRoundedRect(area, 10, 10);
        p.setPen(Qt::white);
    } else {
        p.setPen(palette().color(QPalette::Text));
    }
    // Into the measured block, not the padded box: a wider rectangle would break the lines
    // elsewhere than they were measured.
    p.drawText(area.adjusted(16, 11, -16, -11), Qt::AlignCenter | Qt::TextWordWrap, _message);
}

}  // namespace brisora::ui
