// Screenshot scenes of the compare view: a message alone, a photo, a fitted and a zoomed comparison.
// standard library
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

// Qt
#include <QCoreApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

// ours
#include "foundation/i18n.h"
#include "ui/compare_view.h"
#include "ui/ui.h"
#include "shots.h"

namespace {

using namespace brisora;
using ui::CompareView;

// SCALE is the size of the result against the source: 1800 × 1200 becomes 3600 × 2400.
constexpr int SOURCE_W = 1800, SOURCE_H = 1200, SCALE = 2, BLOCK = ui::PREVIEW_BLOCK;

/// A drawn landscape at `factor` pixels per source pixel; the "before" gets grain and blur.
QImage scene(double factor, bool before) {
    const int w = int(SOURCE_W * factor), h = int(SOURCE_H * factor);
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Everything below is given in source pixels whatever the factor, so the "before" at 1 and the
    // "after" at 2 show the same scene and line up in the comparison.
    p.scale(factor, factor);
    QLinearGradient sky(0, 0, 0, SOURCE_H * 0.6);
    sky.setColorAt(0, QColor("#2F6DB5"));
    sky.setColorAt(1, QColor("#F3C98B"));
    p.fillRect(QRectF(0, 0, SOURCE_W, SOURCE_H), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#FFE9A8"));
    p.drawEllipse(QPointF(1320, 330), 110, 110);
    const QColor hills[] = {QColor("#5C7C5A"), QColor("#3E5F3F"), QColor("#27402A")};
    // The hills are painted from back to front. Each layer's middle line lies 160 lower, at 640,
    // 800 and 960, so a nearer hill covers the foot of the one behind.
    for (int layer = 0; layer < 3; ++layer) {
        QPainterPath path(QPointF(0, SOURCE_H));
        for (int x = 0; x <= SOURCE_W; x += 20)
            path.lineTo(x, 640 + layer * 160 + 70 * std::sin(x / (170.0 + layer * 60) + layer * 1.7));
        // The outline began at the bottom left corner; this takes it to the bottom right one, so
        // the fill reaches the lower edge.
        path.lineTo(SOURCE_W, SOURCE_H);
        p.setBrush(hills[layer]);
        p.drawPath(path);
    }
    // Fine detail that the "after" keeps: a fence of thin posts.
    p.setPen(QPen(QColor("#E8DCC4"), 2.0));
    for (int x = 120; x < SOURCE_W; x += 26)
        p.drawLine(QPointF(x, 1010), QPointF(x, 1080));
    p.drawLine(QPointF(100, 1030), QPointF(SOURCE_W - 80, 1030));
    p.end();
    if (!before)
        return image;
    // Soft and grainy: down and up again, then noise.
    image = image.scaled(w / 3, h / 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                .scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                .convertToFormat(QImage::Format_RGB32);
    // The fixed seed gives the same grain each time, so pictures from two runs can be compared.
    std::mt19937 random(7);
    std::normal_distribution<double> grain(0.0, 14.0);
    for (int y = 0; y < h; ++y) {
        // Reading a row as QRgb needs 32 bits per pixel, which the conversion above guarantees.
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // One value serves all three channels, so the grain changes the brightness and not the
            // hue. The clamp is needed because qRgb keeps only the low 8 bits: 250 + 14 = 264
            // would come out as 8.
            const int n = int(grain(random));
            auto c = [n](int v) { return std::clamp(v + n, 0, 255); };
            row[x] = qRgb(c(qRed(row[x])), c(qGreen(row[x])), c(qBlue(row[x])));
        }
    }
    return image;
}

/// The picture and its successive halves, down to about 200 pixels.
ui::DisplayLevels halves(const QImage& full) {
    ui::DisplayLevels levels{{1.0, full}};
    // For a width of 1800 the levels are 1800, 900, 450 and 225 wide, at res 1, 0.5, 0.25 and
    // 0.125.
    while (levels.back().image.width() > 400) {
        // This reference points into the vector, and push_back may move the elements. The new
        // level is fully made before that happens, but `last` must not be used afterwards.
        const QImage& last = levels.back().image;
        levels.push_back({levels.back().res / 2, last.scaled(last.width() / 2, last.height() / 2,
                                                             Qt::IgnoreAspectRatio, Qt::SmoothTransformation)});
    }
    return levels;
}

/// The result cut into blocks at its own resolution and at the source resolution.
ui::Blocks blocks_of(const QImage& result) {
    const QImage low = result.scaled(SOURCE_W, SOURCE_H, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    ui::Blocks blocks;
    for (int by = 0; by * BLOCK < SOURCE_H; ++by)
        for (int bx = 0; bx * BLOCK < SOURCE_W; ++bx) {
            // The blocks at the right and lower edges are cut to what is left. With a BLOCK of
            // 512, say, the fourth column would start at 1536 and be 264 wide.
            const QRect r(bx * BLOCK, by * BLOCK, std::min(BLOCK, SOURCE_W - bx * BLOCK),
                          std::min(BLOCK, SOURCE_H - by * BLOCK));
            auto map = std::make_shared<ui::LevelMap>();
            map->emplace(1.0, low.copy(r));
            // The same rectangle times SCALE, so both levels of a block cover the same part of the
            // picture. Each map key is the number of pixels per source pixel.
            map->emplace(double(SCALE), result.copy(r.x() * SCALE, r.y() * SCALE, r.width() * SCALE,
                                                    r.height() * SCALE));
            blocks.set({bx, by}, map);
        }
    return blocks;
}

// The two sides of the comparison: `levels` comes from the "before" picture and `blocks` from the
// "after".
struct Content {
    ui::DisplayLevels levels;
    ui::Blocks blocks;
};

// Drawing and scaling these pictures is slow, so it is done once, on the first call, and the
// scenes share the result in both looks.
const Content& content() {
    static const Content c{halves(scene(1.0, true)), blocks_of(scene(SCALE, false))};
    return c;
}

std::unique_ptr<CompareView> view() {
    auto v = std::make_unique<CompareView>();
    // The same 3:2 shape as the source picture.
    v->resize(720, 480);
    return v;
}

QString text(const char* key) {
    return QString::fromStdString(i18n::tr(key));
}

std::unique_ptr<QWidget> make_message() {
    auto v = view();
    v->set_message(text("s.view.loading"));
    return v;
}

std::unique_ptr<QWidget> make_photo() {
    auto v = view();
    v->set_photo(content().levels);
    return v;
}

std::unique_ptr<QWidget> make_fitted() {
    // This is called on the class and not on a view, so what it resets is shared between views.
    // Doing it for each picture lets the light and the dark one start alike.
    CompareView::_reset_hint_seen();
    auto v = view();
    // No point is given here, unlike in the zoomed scene, so the picture is shown fitted.
    v->set_photo(content().levels, SCALE, std::nullopt, content().blocks, true);
    return v;
}

std::unique_ptr<QWidget> make_zoomed() {
    auto v = view();
    v->set_photo(content().levels, SCALE, QPointF(0.42, 0.86), content().blocks, true);
    v->set_message(text("preview.working"));
    return v;
}

/// Drags the line to a third of the width, as a user would.
void move_line(QWidget* w) {
    // The cast is unchecked, so this may only be paired with scenes that make a CompareView.
    auto* v = static_cast<CompareView*>(w);
    // The press has to land on the line itself, so its position is asked from the view, which has
    // been shown by the time prepare runs. In a view 720 wide the drag ends at 240.
    const QPointF from(v->_split_x(), v->height() / 2.0), to(v->width() / 3.0, v->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, from, v->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent move(QEvent::MouseMove, to, v->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, to, v->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // sendEvent handles each event before it returns and does not take it over, so events on the
    // stack are fine and the drag is complete when the loop ends.
    for (QMouseEvent* e : {&press, &move, &release})
        QCoreApplication::sendEvent(v, e);
}

}  // namespace

// The first argument becomes part of a variable's name and must be unique in this file; the string
// is what the command line and the PNG name use.
BRISORA_SHOT(compare_message, "compare_message", make_message);
BRISORA_SHOT(compare_photo, "compare_photo", make_photo);
BRISORA_SHOT(compare_fitted, "compare_fitted", make_fitted);
// The fourth argument is the scene's prepare step, so the line is moved after the view is shown
// and before it is grabbed.
BRISORA_SHOT(compare_zoomed, "compare_zoomed", make_zoomed, move_line);
