// The crop-and-rotate dialog: canvas maps, proportion lock, hit test and resize rules, pointer
// events, painting, and the dialog's turns, straightening, size line and proportions choice.
#include <cmath>
#include <cstring>
#include <limits>

#include <QAbstractItemView>
#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "foundation/i18n.h"
#include "support/test_util.h"
#include "ui/crop_dialog.h"

using namespace brisora;
using brisora::ui::_CropCanvas;
using brisora::ui::CropDialog;
using Rect = _CropCanvas::Rect;

namespace {

constexpr double EPS = 1e-6;

QImage grey_image(int w = 40, int h = 30, int level = 128) {
    QImage image(w, h, QImage::Format_RGB888);
    image.fill(QColor(level, level, level));
    return image;
}

// The canvas of the worked examples: 800 × 600 showing a 4000 × 3000 frame.
struct Canvas {
    Canvas() {
        c.resize(800, 600);
        c.set_frame(grey_image(), 4000, 3000);
    }
    _CropCanvas c;
};

void expect_rect(const Rect& got, const Rect& want, const std::string& what) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-3) << what << " [" << i << "]";
}

void mouse(QWidget& w, QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::LeftButton) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, pos, w.mapToGlobal(pos), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &event);
}
void press(QWidget& w, QPointF pos, Qt::MouseButton b = Qt::LeftButton) { mouse(w, QEvent::MouseButtonPress, pos, b); }
void move(QWidget& w, QPointF pos) { mouse(w, QEvent::MouseMove, pos, Qt::NoButton); }
void release(QWidget& w, QPointF pos, Qt::MouseButton b = Qt::LeftButton) {
    mouse(w, QEvent::MouseButtonRelease, pos, b);
}

// A frame point on the 800 × 600 canvas of a 4000 × 3000 frame.
QPointF screen(double fx, double fy) { return {12 + fx * 0.194, 9 + fy * 0.194}; }

Array picture(int h, int w) {
    Array a(h, w, 3, DType::U8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            a.at<std::uint8_t>(y, x, 0) = std::uint8_t(x * 255 / std::max(1, w - 1));
            a.at<std::uint8_t>(y, x, 1) = std::uint8_t(y * 255 / std::max(1, h - 1));
            a.at<std::uint8_t>(y, x, 2) = 90;
        }
    return a;
}

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_language("en");
        CropDialog::_last_ratio = "free";
        CropDialog::_last_custom = {1080, 1350};
    }
    void TearDown() override { SetUp(); }
};

std::pair<int, int> crop_pixels(const CropDialog& d) {
    const edits::Edit e = d.edit();
    return edits::output_size(d._full_w, d._full_h, e);
}

}  // namespace

// ---- canvas: maps and setters --------------------------------------------------------------

TEST(CropCanvas, ImageRectangleAndMapsOfTheWorkedExample) {
    Canvas k;
    const auto [r, scale] = k.c._image_rect();
    EXPECT_NEAR(r.x(), 12, EPS);
    EXPECT_NEAR(r.y(), 9, EPS);
    EXPECT_NEAR(r.width(), 776, EPS);
    EXPECT_NEAR(r.height(), 582, EPS);
    EXPECT_NEAR(scale, 0.194, EPS);
    EXPECT_NEAR(k.c._to_frame({12, 9}).x(), 0, EPS);
    EXPECT_LT(k.c._to_frame({0, 0}).x(), 0);
    EXPECT_NEAR(k.c._min_size(), 24 / 0.194, 1e-9);
}

TEST(CropCanvas, FractionsRoundTripWithoutEmittingOrLosingTheLock) {
    Canvas k;
    QSignalSpy spy(&k.c, &_CropCanvas::cropChanged);
    k.c._ratio = 1.0;
    const struct { std::optional<edits::Crop> in; Rect rect; } cases[] = {
        {std::nullopt, {0, 0, 4000, 3000}},
        {edits::Crop{0.25, 0.5, 0.5, 0.25}, {1000, 1500, 3000, 2250}},
        {edits::Crop{0.1, 0.2, 0.3, 0.4}, {400, 600, 1600, 1800}},
    };
    for (const auto& c : cases) {
        k.c.set_fraction(c.in);
        expect_rect(k.c._rect, c.rect, "set_fraction");
        const edits::Crop back = k.c.fraction();
        const edits::Crop want = c.in.value_or(edits::Crop{});
        EXPECT_NEAR(back.x, want.x, 1e-12);
        EXPECT_NEAR(back.y, want.y, 1e-12);
        EXPECT_NEAR(back.w, want.w, 1e-12);
        EXPECT_NEAR(back.h, want.h, 1e-12);
    }
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(k.c._ratio, 1.0);
}

TEST(CropCanvas, RatioLockReshapesAroundTheOldCentreAndEmitsOnce) {
    const struct { double ratio; Rect before; Rect after; } cases[] = {
        {1.0, {0, 0, 4000, 3000}, {500, 0, 3500, 3000}},
        {1.0, {3800, 1400, 4000, 1600}, {1000, 0, 4000, 3000}},  // centred at (3900, 1500)
        {16.0 / 9.0, {0, 0, 4000, 3000}, {0, 375, 4000, 2625}},
        {16.0 / 9.0, {0, 0, 100, 100}, {0, 0, 4000, 2250}},
        {9.0 / 16.0, {0, 0, 4000, 3000}, {1156.25, 0, 2843.75, 3000}},
    };
    for (const auto& c : cases) {
        Canvas k;
        k.c._rect = c.before;
        QSignalSpy spy(&k.c, &_CropCanvas::cropChanged);
        k.c.set_ratio(c.ratio);
        expect_rect(k.c._rect, c.after, std::to_string(c.ratio));
        EXPECT_EQ(spy.count(), 1);
    }
    Canvas k;
    k.c._rect = {10, 20, 30, 40};
    k.c._ratio = 2.0;
    QSignalSpy spy(&k.c, &_CropCanvas::cropChanged);
    k.c.set_ratio(std::nullopt);
    expect_rect(k.c._rect, {10, 20, 30, 40}, "free");
    EXPECT_FALSE(k.c._ratio);
    EXPECT_EQ(spy.count(), 0);
}

// ---- canvas: hit test and resize rule --------------------------------------------------------

TEST(CropCanvas, HitTestOfTheWorkedExamples) {
    Canvas k;
    k.c._rect = {1000, 1000, 2000, 2000};  // screen 206, 203, 400, 397
    const struct { QPointF pos; const char* mode; } cases[] = {
        {{300, 300}, "move"}, {{206, 300}, "l"},  {{195, 300}, "l"},  {{193, 300}, "new"},
        {{200, 195}, "tl"},   {{410, 405}, "br"}, {{300, 100}, "new"}, {{399, 210}, "tr"},
        {{210, 390}, "bl"},   {{300, 205}, "t"},  {{300, 396}, "b"},  {{402, 300}, "r"},
    };
    for (const auto& c : cases) EXPECT_EQ(k.c._hit(c.pos), c.mode) << c.pos.x() << "," << c.pos.y();
    // A crop 20 screen pixels high has no inside to move: its middle grabs the top edge.
    k.c._rect = {1000, 1000, 2000, 1000 + 20 / 0.194};
    const QRectF s = k.c._screen_rect();
    EXPECT_EQ(k.c._hit({s.center().x(), s.center().y()}), "t");
}

TEST(CropCanvas, ResizeRuleOfTheWorkedExamples) {
    const double m = 24 / 0.194;
    const struct { std::optional<double> ratio; const char* mode; double px, py; Rect start, want; } cases[] = {
        {std::nullopt, "r", 500, 1500, {1000, 1000, 2000, 2000}, {1000, 1000, 1000 + m, 2000}},
        {std::nullopt, "l", -300, 1500, {1000, 1000, 2000, 2000}, {0, 1000, 2000, 2000}},
        {std::nullopt, "r", 9000, 1500, {3950, 1000, 4000, 2000}, {3950, 1000, 4000, 2000}},
        {1.5, "br", 3000, 2100, {1000, 1000, 2500, 2000}, {1000, 1000, 3000, 1000 + 2000 / 1.5}},
        {2.0, "br", 3990, 2990, {1000, 1000, 2500, 2000}, {1000, 1000, 4000, 2500}},
        {1.5, "tl", 3000, 2500, {1000, 1000, 2500, 2000}, {1750, 1500, 2500, 2000}},
        {1.5, "r", 3900, 0, {1000, 1000, 2500, 2000}, {1000, 1500 - 2900 / 3.0, 3900, 1500 + 2900 / 3.0}},
        {1.5, "r", 3900, 0, {1000, 200, 1300, 400}, {1000, 0, 1900, 600}},
        {1.5, "t", 0, 100, {1000, 1000, 2500, 2000}, {325, 100, 3175, 2000}},
        {16.0 / 9.0, "br", 1010, 1005, {1000, 1000, 1000, 1000}, {1000, 1000, 1000 + m, 1000 + m * 9 / 16}},
    };
    for (const auto& c : cases) {
        Canvas k;
        k.c._ratio = c.ratio;
        expect_rect(k.c._resize(c.mode, c.px, c.py, c.start), c.want, c.mode);
    }
}

// ---- canvas: pointer events -----------------------------------------------------------------

TEST(CropCanvas, DragsEmitOncePerMoveAndASmallNewCropIsUndoneAtRelease) {
    Canvas k;
    k.c._rect = {1000, 1000, 2000, 2000};
    QSignalSpy spy(&k.c, &_CropCanvas::cropChanged);

    // Moving keeps the size and stops at the border.
    press(k.c, screen(1500, 1500));
    EXPECT_EQ(k.c._drag->mode, "move");
    move(k.c, screen(1600, 1550));
    move(k.c, screen(9000, 1550));
    release(k.c, screen(9000, 1550));
    EXPECT_EQ(spy.count(), 2);
    expect_rect(k.c._rect, {3000, 1050, 4000, 2050}, "moved");
    EXPECT_FALSE(k.c._drag);

    // A new crop drawn from outside: the corner follows the pointer, and a large one stays.
    k.c._rect = {1000, 1000, 1500, 1500};
    spy.clear();
    press(k.c, screen(2500, 2000));
    expect_rect(k.c._rect, {2500, 2000, 2500, 2000}, "collapsed");
    move(k.c, screen(2000, 2800));
    expect_rect(k.c._rect, {2000, 2000, 2500, 2800}, "bl");
    release(k.c, screen(2000, 2800));
    EXPECT_EQ(spy.count(), 1);
    expect_rect(k.c._rect, {2000, 2000, 2500, 2800}, "kept");

    // Smaller than the minimum (16:9 keeps the height under it), or no move at all: the crop
    // before the press comes back, with one emit at the release.
    for (const bool moved : {true, false}) {
        spy.clear();
        k.c._ratio = moved ? std::optional(16.0 / 9.0) : std::nullopt;
        press(k.c, screen(500, 500));
        if (moved) move(k.c, screen(510, 505));
        release(k.c, screen(510, 505));
        EXPECT_EQ(spy.count(), moved ? 2 : 1);
        expect_rect(k.c._rect, {2000, 2000, 2500, 2800}, "undone");
    }
}

TEST(CropCanvas, RightButtonsAndFramelessPressesDoNothingAndAnyReleaseEndsADrag) {
    Canvas k;
    k.c._rect = {1000, 1000, 2000, 2000};
    press(k.c, screen(500, 500), Qt::RightButton);
    EXPECT_FALSE(k.c._drag);
    expect_rect(k.c._rect, {1000, 1000, 2000, 2000}, "right press");

    press(k.c, screen(1500, 1500));
    ASSERT_TRUE(k.c._drag);
    release(k.c, screen(1500, 1500), Qt::RightButton);
    EXPECT_FALSE(k.c._drag);

    _CropCanvas empty;
    empty.resize(800, 600);
    press(empty, {400, 300});
    EXPECT_FALSE(empty._drag);
    move(empty, {400, 300});
    EXPECT_EQ(empty.cursor().shape(), Qt::SizeAllCursor);  // the unit crop fills the frame

    // Hovering sets the cursor of the mode under the pointer.
    k.c._rect = {1000, 1000, 2000, 2000};
    const struct { QPointF pos; Qt::CursorShape shape; } hovers[] = {
        {{300, 300}, Qt::SizeAllCursor}, {{206, 300}, Qt::SizeHorCursor}, {{300, 203}, Qt::SizeVerCursor},
        {{206, 203}, Qt::SizeFDiagCursor}, {{400, 203}, Qt::SizeBDiagCursor}, {{100, 100}, Qt::CrossCursor},
    };
    for (const auto& h : hovers) {
        move(k.c, h.pos);
        EXPECT_EQ(k.c.cursor().shape(), h.shape) << h.pos.x() << "," << h.pos.y();
    }
}

// ---- canvas: painting ------------------------------------------------------------------------

namespace {

// Runs of pixels brighter than the photo along a row and along a column inside the crop.
std::pair<int, int> guide_lines(_CropCanvas& c) {
    const QImage img = c.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRectF s = c._screen_rect();
    auto runs = [&](bool across) {
        int count = 0;
        bool in = false;
        const int from = across ? int(s.left()) + 4 : int(s.top()) + 4;
        const int to = across ? int(s.right()) - 4 : int(s.bottom()) - 4;
        const int fixed = across ? int(s.top() + s.height() / 16) : int(s.left() + s.width() / 16);
        for (int i = from; i <= to; ++i) {
            const QRgb p = across ? img.pixel(i, fixed) : img.pixel(fixed, i);
            const bool bright = qGray(p) > 128 + 8;
            if (bright && !in) ++count;
            in = bright;
        }
        return count;
    };
    return {runs(true), runs(false)};
}

}  // namespace

TEST(CropCanvas, NeverFramedIsUniformDarkAndGridLinesFollowGridAndDrag) {
    _CropCanvas empty;
    empty.resize(400, 300);
    const QImage blank = empty.grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < blank.height(); y += 7)
        for (int x = 0; x < blank.width(); x += 7) ASSERT_EQ(blank.pixel(x, y), qRgb(32, 32, 32));

    Canvas k;
    k.c._rect = {400, 300, 3600, 2700};
    EXPECT_EQ(guide_lines(k.c), std::make_pair(0, 0));
    k.c.grid = true;
    EXPECT_EQ(guide_lines(k.c), std::make_pair(7, 7));
    k.c._drag = _CropCanvas::Drag{"move", 0, 0, k.c._rect};
    EXPECT_EQ(guide_lines(k.c), std::make_pair(7, 7));
    k.c.grid = false;
    EXPECT_EQ(guide_lines(k.c), std::make_pair(2, 2));
}

TEST(CropCanvas, DragRepaintsReuseThePixmapAndAThinPanoramaStillShows) {
    Canvas k;
    k.c.show();
    k.c.grab();
    EXPECT_EQ(k.c._pixmap_builds, 1);
    k.c._rect = {1000, 1000, 2000, 2000};
    press(k.c, screen(1500, 1500));
    for (int i = 0; i < 5; ++i) {
        move(k.c, screen(1500 + 40 * i, 1500));
        k.c.grab();
    }
    release(k.c, screen(1700, 1500));
    k.c.grab();
    EXPECT_EQ(k.c._pixmap_builds, 1);
    k.c.set_frame(grey_image(), 4000, 3000);
    k.c.grab();
    EXPECT_EQ(k.c._pixmap_builds, 2);
    k.c.resize(700, 500);
    k.c.grab();
    EXPECT_EQ(k.c._pixmap_builds, 3);

    // 20000 × 1 is drawn less than a pixel high: still at least one device pixel.
    _CropCanvas thin;
    thin.resize(800, 600);
    thin.set_frame(grey_image(200, 1, 250), 20000, 1);
    thin.set_fraction(std::nullopt);
    thin.grab();
    ASSERT_TRUE(thin._pixmap);
    EXPECT_GE(thin._pixmap->width(), 1);
    EXPECT_GE(thin._pixmap->height(), 1);
}

// ---- dialog -------------------------------------------------------------------------------

TEST_F(Dialogs, BadInputIsRefusedBeforeTheDialogShows) {
    EXPECT_THROW(CropDialog(Array(), {10, 10}), ValueError);
    EXPECT_THROW(CropDialog(Array(4, 4, 1, DType::U8), {10, 10}), ValueError);
    EXPECT_THROW(CropDialog(Array(4, 4, 3, DType::F32), {10, 10}), ValueError);
    EXPECT_THROW(CropDialog(picture(4, 4), {0, 10}), ValueError);
    EXPECT_THROW(CropDialog(picture(4, 4), {10, -1}), ValueError);
}

TEST_F(Dialogs, TinyAndThinPhotosOpenDragAndGiveANormalisedEdit) {
    const struct { int pw, ph, fw, fh; } cases[] = {{1, 1, 1, 1}, {200, 1, 20000, 1}, {1, 200, 1, 20000}};
    for (const auto& c : cases) {
        CropDialog d(picture(c.ph, c.pw), {c.fw, c.fh});
        _CropCanvas& k = *d._canvas;
        k.resize(800, 600);
        press(k, {100, 100});
        move(k, {700, 500});
        release(k, {700, 500});
        press(k, {400, 300});
        move(k, {420, 310});
        release(k, {420, 310});
        const edits::Edit e = d.edit();
        EXPECT_EQ(e, e.normalized());
        if (e.crop()) {
            EXPECT_TRUE(std::isfinite(e.crop()->w) && std::isfinite(e.crop()->h));
        }
        d._turn(1);
        d._ratio_box->setCurrentIndex(d._ratio_box->findData("1:1"));
        EXPECT_TRUE(std::isfinite(k._rect[2]));
    }
    // A stored edit holding NaN opens as its normalised form (free: the picks above are remembered).
    CropDialog::_last_ratio = "free";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CropDialog d(picture(30, 40), {4000, 3000}, edits::Edit(1, nan, edits::Crop{nan, 0, 0.5, 0.5}));
    EXPECT_EQ(d.edit(), edits::Edit(1, nan, edits::Crop{nan, 0, 0.5, 0.5}).normalized());
}

TEST_F(Dialogs, TheProportionsListShowsEveryItemWholeInEveryLanguage) {
    // The look's padding around list items is what used to cut the longest names.
    test::apply_theme_once();
    for (const char* language : {"en", "it", "de", "fr", "es"}) {
        i18n::set_language(language);
        CropDialog d(picture(30, 40), {4000, 3000});
        d.show();
        QComboBox* box = d._ratio_box;
        box->showPopup();
        QCoreApplication::processEvents();
        const QAbstractItemView* view = box->view();
        ASSERT_TRUE(view->isVisible());
        for (int row = 0; row < box->count(); ++row) {
            const QModelIndex index = view->model()->index(row, 0);
            const int shown = std::min(view->visualRect(index).width(), view->viewport()->width());
            EXPECT_GE(shown, view->sizeHintForIndex(index).width()) << language << ": " << box->itemText(row).toStdString();
        }
        box->hidePopup();
    }
    i18n::set_language("en");
}

TEST_F(Dialogs, OpensOnTheStoredFramingAndRemembersProportionsAcrossDialogs) {
    {
        CropDialog d(picture(30, 40), {4000, 3000});
        EXPECT_EQ(d.edit(), edits::NONE);
        EXPECT_EQ(d._info->text(), "The whole photo: 4000 × 3000 px");
        EXPECT_EQ(d._angle_label->text(), "0°");
        EXPECT_EQ(d._current_ratio(), "free");
        // A pick counts even in a dialog that is then cancelled.
        d._ratio_box->setCurrentIndex(d._ratio_box->findData("1:1"));
        d.reject();
    }
    {
        CropDialog d(picture(30, 40), {4000, 3000}, edits::NONE, [](int w, int h) {
            return QString("Result: %1 × %2 px").arg(w * 2).arg(h * 2);
        });
        EXPECT_EQ(d._current_ratio(), "1:1");
        expect_rect(d._canvas->_rect, {500, 0, 3500, 3000}, "square");
        EXPECT_EQ(d._info->text(), "Kept: 3000 × 3000 px  ·  Result: 6000 × 6000 px");
        d._reset();
        EXPECT_EQ(d._current_ratio(), "free");
    }
    CropDialog d(picture(30, 40), {4000, 3000});
    EXPECT_EQ(d._current_ratio(), "free");
    EXPECT_EQ(d.edit(), edits::NONE);
}

TEST_F(Dialogs, AStoredCropOpensWithTheFirstMatchingEntryAndIsNeverMoved) {
    const double w = 0.5;
    const struct { int full_w, full_h, quarter; double crop_w, crop_h; const char* entry; } cases[] = {
        {3000, 2000, 0, w, w, "original"},                  // 3:2 on a 3:2 photo
        {3000, 2000, 1, w, w * 2 * 2 / (3.0 * 3), "3:2"},  // after a turn the photo is 2:3
        {3000, 3000, 0, w, w / (1.5 * 1.004), "3:2"},      // 0.4 % off
        {3000, 3000, 0, w, w / (1.5 * 1.006), "free"},     // 0.6 % off
        {3000, 3000, 0, 0.4, 0.5, "4:5"},                  // also the custom 1080 × 1350: 4:5 first
    };
    for (const auto& c : cases) {
        const edits::Edit stored(c.quarter, 0.0, edits::Crop{0.1, 0.1, c.crop_w, c.crop_h});
        CropDialog d(picture(30, 40), {c.full_w, c.full_h}, stored);
        EXPECT_EQ(d._current_ratio(), c.entry) << c.crop_h;
        const edits::Crop got = d._canvas->fraction();
        EXPECT_NEAR(got.w, c.crop_w, 1e-12);
        EXPECT_NEAR(got.h, c.crop_h, 1e-12);
    }
}

TEST_F(Dialogs, TurnsReapplyTheProportionAndTheSizeLineCountsFullPixels) {
    CropDialog::_last_ratio = "4:5";
    CropDialog d(picture(20, 30), {3000, 2000});
    EXPECT_EQ(crop_pixels(d), std::make_pair(1600, 2000));
    d._turn(1);
    EXPECT_EQ(d._quarter, 1);
    EXPECT_EQ(crop_pixels(d), std::make_pair(2000, 2500));
    d._turn(-1);
    d._turn(-1);
    EXPECT_EQ(d._quarter, 3);

    CropDialog::_last_ratio = "original";
    CropDialog o(picture(20, 30), {3000, 2000});
    o._turn(1);
    EXPECT_EQ(o._info->text(), "Kept: 2000 × 3000 px");
    EXPECT_EQ(o.edit(), edits::Edit(1));

    // A quarter of the width cropped away each side: the size line counts full pixels.
    CropDialog::_last_ratio = "free";
    CropDialog f(picture(30, 40), {4000, 3000});
    f._canvas->set_fraction(edits::Crop{0.25, 0, 0.5, 1});
    f._refresh();
    EXPECT_EQ(f._info->text(), "Kept: 2000 × 3000 px");
}

TEST_F(Dialogs, StraighteningKeepsTheCropFractionsAndLabelsTheAngle) {
    CropDialog d(picture(30, 40), {4000, 3000}, edits::Edit(0, -3.5));
    EXPECT_EQ(d._slider->value(), -35);
    EXPECT_EQ(d._angle_label->text(), "-3.5°");
    EXPECT_FALSE(d._canvas->grid);
    EXPECT_FALSE(d._grid_timer->isActive());

    d._canvas->set_fraction(edits::Crop{0, 0, 0.5, 1});
    d._slider->setValue(123);
    EXPECT_DOUBLE_EQ(d._angle, 12.3);
    EXPECT_EQ(d._angle_label->text(), "+12.3°");
    EXPECT_NEAR(d._canvas->fraction().w, 0.5, 1e-12);
    EXPECT_TRUE(d._canvas->grid);
    EXPECT_TRUE(d._grid_timer->isActive());
    d._grid_timer->start(1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !d._canvas->grid; }, 5000));

    const struct { const char* lang; double angle; const char* text; } labels[] = {
        {"en", 45.0, "+45.0°"}, {"en", -45.0, "-45.0°"}, {"it", 12.3, "+12,3°"},
        {"de", -0.5, "-0,5°"},  {"en", 0.0, "0°"},
    };
    for (const auto& l : labels) {
        i18n::set_language(l.lang);
        EXPECT_EQ(ui::_angle_text(l.angle), QString::fromUtf8(l.text));
    }
    i18n::set_language("en");

    d._reset();
    EXPECT_EQ(d._slider->value(), 0);
    EXPECT_EQ(d._angle, 0.0);
    EXPECT_EQ(d.edit(), edits::NONE);
}

TEST_F(Dialogs, TheCanvasShowsTheTiltedPreviewColourForColour) {
    // The dialog hands its frames over in another pixel layout: every pixel must still be the
    // tilted preview's red, green and blue, at every turn and at the slider's ends.
    const Array preview = picture(37, 53);
    CropDialog d(preview, {5300, 3700});
    for (int quarter = 0; quarter < 4; ++quarter) {
        for (int value : {0, 123, -450, 450}) {
            d._slider->setValue(value);
            const Array frame = edits::frame_image(preview, edits::Edit(d._quarter, d._angle));
            const QImage shown = d._canvas->_image->convertToFormat(QImage::Format_RGB888);
            ASSERT_EQ(shown.size(), QSize(frame.width(), frame.height())) << quarter << " " << value;
            for (int y = 0; y < frame.height(); ++y)
                ASSERT_EQ(std::memcmp(shown.constScanLine(y), frame.row<std::uint8_t>(y), frame.row_values()), 0)
                    << "quarter " << quarter << ", slider " << value << ", row " << y;
        }
        d._turn(+1);
    }
}

TEST_F(Dialogs, CustomNumbersAreRememberedAndShownOnlyForCustom) {
    CropDialog d(picture(30, 40), {4000, 3000});
    d.show();
    EXPECT_FALSE(d._custom_w->isVisible());
    const Rect before = d._canvas->_rect;
    d._custom_w->setValue(2);
    d._custom_h->setValue(1);
    EXPECT_EQ(CropDialog::_last_custom, std::make_pair(2, 1));
    expect_rect(d._canvas->_rect, before, "untouched");
    d._ratio_box->setCurrentIndex(d._ratio_box->findData("custom"));
    EXPECT_TRUE(d._custom_w->isVisible());
    EXPECT_EQ(crop_pixels(d), std::make_pair(4000, 2000));
    d._ratio_box->setCurrentIndex(d._ratio_box->findData("free"));
    expect_rect(d._canvas->_rect, {0, 500, 4000, 2500}, "free keeps it");
    EXPECT_FALSE(d._canvas->_ratio);
}

TEST_F(Dialogs, TitleAndWindowSize) {
    CropDialog named(picture(30, 40), {4000, 3000}, edits::NONE, {}, "IMG_1.jpg");
    EXPECT_EQ(named.windowTitle(), "Crop and rotate IMG_1.jpg");
    CropDialog plain(picture(30, 40), {4000, 3000});
    EXPECT_EQ(plain.windowTitle(), "Crop and rotate");
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(plain.size(), QSize(std::min(860, avail.width() - 40), std::min(640, avail.height() - 60)));
    if (avail.size() == QSize(800, 600)) {
        EXPECT_EQ(plain.size(), QSize(760, 540));
    }
}

// ---- real window: cursors and drags through the window system ------------------------------

namespace {

class RealWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() == "offscreen")
            GTEST_SKIP() << "needs a real window (its own ctest entry runs it under xvfb-run)";
        c.resize(800, 600);
        c.set_frame(grey_image(), 4000, 3000);
        c._rect = {1000, 1000, 2000, 2000};
        c.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&c));
    }
    // A press, a move in steps and a release through QTest, as the window system delivers them.
    void drag(QPoint from, QPoint to) {
        QTest::mousePress(&c, Qt::LeftButton, {}, from);
        for (int i = 1; i <= 5; ++i) QTest::mouseMove(&c, from + (to - from) * i / 5);
        QTest::mouseRelease(&c, Qt::LeftButton, {}, to);
    }
    _CropCanvas c;
};

}  // namespace

TEST_F(RealWindow, HoverShowsTheCursorOfWhatAPressWouldDo) {
    const QRectF s = c._screen_rect();
    const std::pair<QPointF, const char*> points[] = {
        {s.topLeft(), "tl"},      {s.topRight(), "tr"},      {s.bottomLeft(), "bl"},  {s.bottomRight(), "br"},
        {QPointF(s.center().x(), s.top()), "t"},              {QPointF(s.center().x(), s.bottom()), "b"},
        {QPointF(s.left(), s.center().y()), "l"},             {QPointF(s.right(), s.center().y()), "r"},
        {s.center(), "move"},     {QPointF(60, 60), "new"}};
    for (const auto& [at, mode] : points) {
        QTest::mouseMove(&c, at.toPoint());
        ASSERT_TRUE(QTest::qWaitFor([&] { return c.cursor().shape() == _CropCanvas::_CURSORS.at(mode); }, 2000))
            << mode << " shows " << int(c.cursor().shape());
    }
}

TEST_F(RealWindow, CornerDragResizesAsTheRulePredictsAndAnInsideDragOnlyMoves) {
    const QPoint from = c._screen_rect().bottomRight().toPoint();
    const QPoint to = from + QPoint(120, 60);
    const Rect start = c._rect;
    const QPointF p = c._to_frame(QPointF(to));
    const Rect want = c._resize("br", p.x(), p.y(), start);
    drag(from, to);
    const edits::Crop f = c.fraction();
    EXPECT_NEAR(f.x, want[0] / 4000, EPS);
    EXPECT_NEAR(f.y, want[1] / 3000, EPS);
    EXPECT_NEAR(f.w, (want[2] - want[0]) / 4000, EPS);
    EXPECT_NEAR(f.h, (want[3] - want[1]) / 3000, EPS);

    const Rect before = c._rect;
    const QPoint inside = c._screen_rect().center().toPoint();
    drag(inside, inside + QPoint(-40, 30));
    EXPECT_NEAR(c._rect[2] - c._rect[0], before[2] - before[0], EPS);
    EXPECT_NEAR(c._rect[3] - c._rect[1], before[3] - before[1], EPS);
    EXPECT_NE(c._rect[0], before[0]);
}

TEST_F(RealWindow, ASquareLockStaysSquareThroughACornerDrag) {
    c.set_ratio(1.0);
    for (const QPoint by : {QPoint(-150, -40), QPoint(80, 200), QPoint(-300, 10)}) {
        const QPoint from = c._screen_rect().topLeft().toPoint();
        drag(from, from + by);
        const double w = c._rect[2] - c._rect[0], h = c._rect[3] - c._rect[1];
        EXPECT_LT(std::abs(w / h - 1.0), 1e-9) << w << " x " << h;
    }
}
