// Compare view: geometry, block lists, level choice, content, eviction, zoom commands, painting and the mouse.
#include <algorithm>
#include <cmath>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "ui/compare_view.h"
#include "ui/compare_view_private.h"

using namespace brisora::ui;

namespace {

/// An image whose pixels are never read: only its size (and byte size) matters.
QImage blank(int w, int h, QImage::Format format = QImage::Format_RGB32) {
    return QImage(w, h, format);
}

// The half level uses integer division, so an odd side rounds down. The pixels are left unset,
// which rules these levels out for tests that check colours.
DisplayLevels levels_of(int w, int h) {
    return {{1.0, blank(w, h)}, {0.5, blank(w / 2, h / 2)}};
}

// Every call makes a new map. Two holders share levels only when they are given the same pointer,
// which the merging and eviction tests depend on.
LevelMapPtr map_of(std::initializer_list<std::pair<double, QImage>> entries) {
    auto map = std::make_shared<LevelMap>();
    for (const auto& [res, image] : entries)
        map->emplace(res, image);
    return map;
}

// The order is kept, so comparing the result checks the sequence of the blocks as well as which
// ones are there.
std::vector<std::pair<int, int>> pairs(const std::vector<BlockKey>& keys) {
    std::vector<std::pair<int, int>> out;
    for (auto k : keys)
        out.emplace_back(k.bx, k.by);
    return out;
}

// Most expected numbers below follow from this 800 × 600 size: the middle is at (400, 300), and at
// zoom z the view covers 800 / z by 600 / z source pixels.
struct ViewFixture : ::testing::Test {
    CompareView view;
    void SetUp() override {
        view.resize(800, 600);
        view.show();  // resize events reach a shown widget at once
    }
    // Device pixels per widget pixel. The tests divide by it when they want a given percentage, so
    // the expected values hold on a screen of any ratio.
    double r() const { return view._dpr(); }
};

}  // namespace

TEST_F(ViewFixture, NewViewHasNoPhotoAndIsFitted) {
    EXPECT_FALSE(view.has_photo());
    EXPECT_TRUE(view.is_fitted());
    EXPECT_DOUBLE_EQ(view._fit_zoom(), 1.0);
    EXPECT_TRUE(view.visible_blocks().empty());
    EXPECT_TRUE(view.missing_blocks().empty());
    EXPECT_EQ(view.minimumSize(), QSize(360, 220));
    EXPECT_TRUE(view.hasMouseTracking());
    EXPECT_EQ(view.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(view.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
}

TEST_F(ViewFixture, FitLargestAndActualZoom) {
    struct Case {
        int w, h;
        double scale, fit;
    };
    // The fit is the smaller of 800 / w and 600 / h. For 4000 × 3000 both are 0.2; for 100 × 50
    // they are 8 and 12, so the fit is 8 and a small photo is enlarged.
    for (const Case& c : {Case{4000, 3000, 2.0, 0.2}, Case{100, 50, 1.0, 8.0}}) {
        SCOPED_TRACE(c.w);
        view.set_photo(levels_of(c.w, c.h), c.scale);
        EXPECT_DOUBLE_EQ(view._fit_zoom(), c.fit);
        EXPECT_DOUBLE_EQ(view.zoom(), c.fit);
        // The largest zoom is 400 %, or the fit if that is larger. At ratio 1 the big photo gets
        // max(0.2, 8) = 8, and the small one gets max(8, 4) = 8.
        EXPECT_DOUBLE_EQ(view._max_zoom(), std::max(c.fit, 4.0 * c.scale / r()));
        // zoom() counts widget pixels per photo pixel, while the percentage counts device pixels
        // per pixel at the file's full scale. At ratio 1, a fit of 0.2 with scale 2 reads as 10 %.
        EXPECT_NEAR(view.zoom_percent(), c.fit * r() / c.scale * 100.0, 1e-9);
        view.zoom_actual();
        // Going to 100 % never goes below the fit: at ratio 1 the small photo stays at 8 although
        // 100 % would be 1.
        EXPECT_NEAR(view.zoom(), std::max(c.fit, c.scale / r()), 1e-12);
    }
}

TEST_F(ViewFixture, ClampHoldsTheViewInsideThePhoto) {
    view.set_photo(levels_of(4000, 3000));
    view._set_view_for_tests(1.0, QPointF(100, 2990), false);
    view._clamp();
    EXPECT_DOUBLE_EQ(view.zoom(), 1.0);
    // At zoom 1 the view covers 800 × 600, so the centre may lie in x 400 to 3600 and y 300 to
    // 2700. (100, 2990) is moved to the nearest allowed point, (400, 2700).
    EXPECT_EQ(view.centre(), QPointF(400, 2700));

    // Exactly as wide as the widget: centred on that axis whatever the centre was.
    view._set_view_for_tests(0.2, QPointF(5, 2990), false);
    view._clamp();
    // At 0.2 the photo is exactly 800 × 600 on the widget, so both axes are centred and the given
    // centre has no effect.
    EXPECT_EQ(view.centre(), QPointF(2000, 1500));
}

TEST_F(ViewFixture, ToScreenRoundsEachEdgeHalvesToEven) {
    view.set_photo(levels_of(4000, 3000));
    view._set_view_for_tests(0.3, QPointF(2000, 1500), false);
    // The left edge is (0 - 2000) × 0.3 + 400 = -200 and the right edge (576 - 2000) × 0.3 + 400 =
    // -27.2, rounded to -27. The width is the difference of the rounded edges, 173, and not a
    // rounded 172.8.
    EXPECT_EQ(view._to_screen(0, 0, 576, 576), QRectF(-200, -150, 173, 173));
    // The neighbour starts at the same rounded edge, -27. Rounding edges instead of sizes is what
    // lets adjacent blocks meet without a gap or an overlap.
    EXPECT_EQ(view._to_screen(576, 0, 576, 576), QRectF(-27, -150, 173, 173));

    // Both halves are needed to tell the rounding rule: 2.5 goes to 2 and 3.5 to 4, whereas always
    // rounding halves up would give 3 and 4.
    view._set_view_for_tests(1.0, QPointF(397.5, 300), false);  // left edge at 2.5
    EXPECT_EQ(view._to_screen(0, 0, 10, 10).left(), 2.0);
    view._set_view_for_tests(1.0, QPointF(396.5, 300), false);  // left edge at 3.5
    EXPECT_EQ(view._to_screen(0, 0, 10, 10).left(), 4.0);
}

TEST_F(ViewFixture, BlockRectIsCutAtThePhotoEdges) {
    view.set_photo(levels_of(1000, 700));
    EXPECT_EQ(view.block_rect({0, 0}), QRect(0, 0, 576, 576));
    // Blocks are 576 source pixels a side, so the second column keeps 1000 - 576 = 424 and the
    // second row 700 - 576 = 124.
    EXPECT_EQ(view.block_rect({1, 0}), QRect(576, 0, 424, 576));
    EXPECT_EQ(view.block_rect({0, 1}), QRect(0, 576, 576, 124));
    EXPECT_EQ(view.block_rect({1, 1}), QRect(576, 576, 424, 124));
}

TEST_F(ViewFixture, VisibleBlocksListEveryBlockThatShowsRowByRow) {
    view.set_photo(levels_of(4000, 3000));
    // At zoom 1 the right end is cx + width / 2, for example 826.1 + 326.5 = 1152.6. Column 2
    // starts at 1152, so it is listed once any part of a pixel shows, and left out when the view
    // ends exactly at 1152.0.
    struct Case {
        int width;
        double cx;
        double right;
        std::vector<std::pair<int, int>> keys;
    };
    // The rows are 0 and 1 (source y 0 to 600); the columns depend on the right end.
    const std::vector<Case> cases = {
        {653, 826.1, 1152.6, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
        {653, 826.5, 1153.0, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
        {652, 826.0, 1152.0, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.right);
        // The size is set before the view, because a resize of a fitted view fits it again and
        // would replace the zoom and centre wanted here.
        view.resize(c.width, 600);
        view._set_view_for_tests(1.0, QPointF(c.cx, 300), false);
        const QRectF visible = view.visible_rect();
        EXPECT_NEAR(visible.x() + visible.width(), c.right, 1e-9);
        EXPECT_EQ(pairs(view.visible_blocks()), c.keys);
    }
}

TEST_F(ViewFixture, MissingBlocksNameWhatTheScreenLacks) {
    // A 1000 × 500 photo: blocks (0,0) and (1,0), both on screen in every case.
    const double need = 1.5;
    Blocks blocks;
    // The need is 1.5. A level short of it by 1e-10 still counts as enough and one short by 1e-8
    // does not, so the tolerance lies between the two and only block (1, 0) is reported.
    blocks.set({0, 0}, map_of({{0.5, blank(4, 4)}, {need - 1e-10, blank(4, 4)}}));
    blocks.set({1, 0}, map_of({{need - 1e-8, blank(4, 4)}}));
    view.set_photo(levels_of(1000, 500), 2.0, std::nullopt, blocks, true);
    // Dividing by the ratio makes zoom times ratio equal to the need on any screen. This must
    // follow set_photo, which starts a new view each time.
    view._set_view_for_tests(need / r(), QPointF(500, 250), false);
    EXPECT_EQ(pairs(view.missing_blocks()), (std::vector<std::pair<int, int>>{{1, 0}}));

    // An empty map counts as missing, like an absent key.
    blocks.set({0, 0}, std::make_shared<LevelMap>());
    view.set_photo(levels_of(1000, 500), 2.0, std::nullopt, blocks, true);
    view._set_view_for_tests(need / r(), QPointF(500, 250), false);
    EXPECT_EQ(pairs(view.missing_blocks()), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}}));

    // Never more than the file holds: at z·r 3 and scale 2, res 2 is enough.
    Blocks full;
    full.set({0, 0}, map_of({{2.0, blank(4, 4)}}));
    full.set({1, 0}, map_of({{2.0, blank(4, 4)}}));
    view.set_photo(levels_of(1000, 500), 2.0, std::nullopt, full, true);
    view._set_view_for_tests(3.0 / r(), QPointF(500, 250), false);
    EXPECT_TRUE(view.missing_blocks().empty());

    view.set_photo(levels_of(1000, 500), 2.0);
    EXPECT_TRUE(view.missing_blocks().empty());  // not comparing
}

TEST(PickLevel, SmallestLevelThatCoversTheNeed) {
    const QImage full = blank(8, 8), half = blank(4, 4), quarter = blank(2, 2);
    const std::vector<std::pair<double, QImage>> levels = {{1.0, full}, {0.5, half}, {0.25, quarter}};
    struct Case {
        double need;
        QImage expected;
    };
    // 0.3 takes 0.5, the smallest level that is large enough. 0.5 + 1e-10 still takes 0.5 thanks
    // to the tolerance. 2.0 is more than any level has, so the largest is used, and 0.1 takes
    // 0.25.
    for (const Case& c : {Case{0.3, half}, Case{0.5 + 1e-10, half}, Case{2.0, full}, Case{0.1, quarter}}) {
        SCOPED_TRACE(c.need);
        // Copies of a QImage share their pixel data, so equal data pointers prove that the very
        // same level was returned, even though no pixel was ever set.
        EXPECT_EQ(pick_level(levels, c.need).constBits(), c.expected.constBits());
    }
    // The three container types accepted by pick_level each give a null image when empty, so a
    // caller has to check for null before drawing.
    EXPECT_TRUE(pick_level(std::vector<std::pair<double, QImage>>{}, 1.0).isNull());
    EXPECT_TRUE(pick_level(LevelMap{}, 1.0).isNull());
    EXPECT_TRUE(pick_level(DisplayLevels{}, 1.0).isNull());
}

TEST(PickLevel, EqualResolutionsKeepTheirOrder) {
    const QImage a = blank(4, 4), b = blank(4, 4);
    const std::vector<std::pair<double, QImage>> levels = {{1.0, a}, {1.0, b}};
    EXPECT_EQ(pick_level(levels, 0.5).constBits(), a.constBits());  // first large enough
    EXPECT_EQ(pick_level(levels, 3.0).constBits(), b.constBits());  // none is: the last of the largest
}

// ---- content and zoom commands --------------------------------------------------

TEST_F(ViewFixture, ViewChangedCounts) {
    // The signal tells of a change of photo or view. Setting a photo and clearing it count one
    // each; messages, added blocks and zoom commands without a photo count nothing.
    QSignalSpy spy(&view, &CompareView::viewChanged);
    // Without a photo the zoom commands do nothing.
    view.zoom_fit();
    view.zoom_actual();
    view.zoom_by(1.25);
    view.set_zoom(3.0);
    view.toggle_zoom();
    view.set_message("Opening…");
    view.add_blocks(Blocks());
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(view.message(), "Opening…");

    view.set_photo(levels_of(4000, 3000));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(view.message(), "");  // a new photo takes the message away
    view.set_message("Queued");
    Blocks one;
    one.set({0, 0}, map_of({{1.0, blank(4, 4)}}));
    view.add_blocks(one);
    EXPECT_EQ(spy.count(), 1);
    view.clear();
    EXPECT_EQ(spy.count(), 2);
    EXPECT_FALSE(view.has_photo());
    view.zoom_by(1.25);
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(ViewFixture, ToggleZoomGoesToTheFocusAndBack) {
    for (bool with_focus : {true, false}) {
        SCOPED_TRACE(with_focus);
        std::optional<QPointF> focus;
        if (with_focus)
            focus = QPointF(0.75, 0.25);
        view.set_photo(levels_of(4000, 3000), 2.0, focus);  // not comparing: opens fitted
        ASSERT_TRUE(view.is_fitted());
        // The spy is made after set_photo, so the photo's own signal is not counted. With a focus
        // the first toggle emits twice, without one once, and the way back adds one in both cases.
        QSignalSpy spy(&view, &CompareView::viewChanged);
        view.toggle_zoom();
        EXPECT_EQ(spy.count(), with_focus ? 2 : 1);
        EXPECT_FALSE(view.is_fitted());
        EXPECT_NEAR(view.zoom_percent(), 100.0, 1e-9);
        // The focus is a fraction of the photo: (0.75 × 4000, 0.25 × 3000) = (3000, 750). Without
        // a focus the zoom keeps the middle.
        EXPECT_EQ(view.centre(), with_focus ? QPointF(3000, 750) : QPointF(2000, 1500));
        view.toggle_zoom();
        EXPECT_EQ(spy.count(), with_focus ? 3 : 2);
        EXPECT_TRUE(view.is_fitted());
    }
}

TEST_F(ViewFixture, OpeningRuleNeedsMoreThanAQuarterAboveTheFit) {
    // 1600 × 1200 in 800 × 600 fits at 0.5; 100 % is scale / ratio.
    const double edge = 1.25 * 0.5 * r();
    struct Case {
        double scale;
        bool compare;
        bool fitted;
    };
    // At scale = edge, 100 % is a zoom of 0.625, exactly 1.25 times the fit of 0.5, and the view
    // still opens fitted. A relative 1e-12 more opens it at 100 %. The last case is far above the
    // limit but is no comparison, so it opens fitted.
    for (const Case& c : {Case{edge, true, true}, Case{edge * (1 + 1e-12), true, false},
                          Case{4.0, false, true}}) {
        SCOPED_TRACE(c.scale);
        view.set_photo(levels_of(1600, 1200), c.scale, QPointF(0.5, 0.5), {}, c.compare);
        EXPECT_EQ(view.is_fitted(), c.fitted);
    }
    // Without a focus a comparison opens fitted too.
    view.set_photo(levels_of(1600, 1200), 4.0, std::nullopt, {}, true);
    EXPECT_TRUE(view.is_fitted());

    // A focus in a corner opens at 100 % held inside the photo.
    view.set_photo(levels_of(4000, 3000), 2.0, QPointF(0, 0), {}, true);
    EXPECT_FALSE(view.is_fitted());
    EXPECT_NEAR(view.zoom(), 2.0 / r(), 1e-12);
    // Half the visible width is 400 / zoom. At ratio 1 the zoom is 2, so a focus at (0, 0) ends up
    // with its centre at (200, 150), the nearest point that shows no area outside the photo.
    EXPECT_NEAR(view.centre().x(), 400 / view.zoom(), 1e-9);
    EXPECT_NEAR(view.centre().y(), 300 / view.zoom(), 1e-9);
}

TEST_F(ViewFixture, SetPhotoStartsANewView) {
    const DisplayLevels levels = levels_of(4000, 3000);
    view.set_photo(levels);
    view.zoom_actual(QPointF(100, 100));
    view.set_message("Working");
    // The same levels are given again on purpose: even then the zoom, centre, split line and
    // message must go back to their starting values.
    view.set_photo(levels);
    EXPECT_TRUE(view.is_fitted());
    EXPECT_EQ(view.centre(), QPointF(2000, 1500));
    EXPECT_EQ(view.split(), 0.5);
    EXPECT_EQ(view.message(), "");
}

TEST_F(ViewFixture, SetZoomIsHeldBetweenFitAndLargest) {
    view.set_photo(levels_of(4000, 3000), 2.0);
    const double fit = view._fit_zoom();
    // Both a zoom below the fit and one a hair above it end as the fitted state. Without that
    // snap, a view that looks fitted would not follow a later resize.
    for (double zoom : {fit * 0.5, fit + 1e-9}) {
        view.set_zoom(zoom);
        EXPECT_TRUE(view.is_fitted());
        EXPECT_DOUBLE_EQ(view.zoom(), fit);
        EXPECT_EQ(view.centre(), QPointF(2000, 1500));
    }
    view.set_zoom(100.0);
    EXPECT_DOUBLE_EQ(view.zoom(), view._max_zoom());
    EXPECT_NEAR(view.zoom_percent(), 400.0, 1e-9);
    EXPECT_FALSE(view.is_fitted());

    // The source point under the anchor stays put.
    view.zoom_fit();
    const QPointF anchor(200, 150);
    // The anchor shows source point (1000, 750) at the fit of 0.2. At zoom 1 that puts the centre
    // at (1200, 900), well inside the allowed range, so holding the view inside the photo does not
    // disturb the comparison.
    const QPointF before = view._to_source(anchor);
    view.set_zoom(1.0, anchor);
    const QPointF after = view._to_source(anchor);
    EXPECT_NEAR(after.x(), before.x(), 1e-9);
    EXPECT_NEAR(after.y(), before.y(), 1e-9);
}

TEST_F(ViewFixture, AddBlocksMergesIntoSharedMaps) {
    const QImage low = blank(4, 4), old_full = blank(8, 8), new_full = blank(8, 8);
    Blocks entry;  // as the window's result entry holds them
    // The view receives the same map pointers that this entry holds. Levels added through the view
    // therefore appear in the entry too, and a caller must expect its maps to change.
    entry.set({1, 0}, map_of({{0.5, low}, {2.0, old_full}}));
    view.set_photo(levels_of(2000, 1000), 2.0, std::nullopt, entry, true);

    Blocks read_back;
    read_back.set({1, 0}, map_of({{2.0, new_full}}));
    read_back.set({0, 0}, map_of({{2.0, new_full}}));
    view.add_blocks(read_back);

    const LevelMapPtr shared = entry.find({1, 0});
    ASSERT_EQ(view.blocks().find({1, 0}), shared);  // the same map, not a copy
    ASSERT_EQ(shared->size(), 2u);
    // An incoming level replaces the one of equal resolution, while the 0.5 level that was not
    // part of the update stays.
    EXPECT_EQ(shared->at(2.0).constBits(), new_full.constBits());
    EXPECT_EQ(shared->at(0.5).constBits(), low.constBits());
    std::vector<std::pair<int, int>> order;
    for (const auto& [key, map] : view.blocks())
        order.emplace_back(key.bx, key.by);
    // (1, 0) comes first because it was there first; the new block (0, 0) goes to the end.
    // Iteration follows insertion and not the key, and eviction depends on that order.
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{1, 0}, {0, 0}}));
}

namespace {

/// A one-byte image (for budgets exact to the byte).
QImage one_byte() {
    // This QImage constructor borrows the buffer without owning it, so the byte is static and
    // outlives every image made from it. One row of one byte in an 8-bit format gives a size of
    // exactly 1; RGB32 would need at least 4.
    static uchar byte = 0;
    return QImage(&byte, 1, 1, 1, QImage::Format_Grayscale8);
}

}  // namespace

TEST_F(ViewFixture, EvictionDropsOffScreenFullLevelsInInsertionOrder) {
    // 8 full levels of 64 MiB: exactly the budget. Pixels are never touched, so nothing is paged in.
    const int side = 4096;
    Blocks entry;
    // Each full level takes 4096 × 4096 × 4 bytes = 64 MiB, and eight make 512 MiB. The keys are
    // deliberately out of order: (3, 0) is inserted first, so its eviction can only be explained
    // by insertion order.
    const std::vector<BlockKey> keys = {{3, 0}, {1, 0}, {0, 0}, {2, 0}, {4, 0}, {5, 0}, {6, 0}, {0, 1}};
    for (BlockKey key : keys)
        entry.set(key, map_of({{1.0, blank(2, 2)}, {2.0, blank(side, side)}}));
    // 100 % on the top-left corner: only block (0, 0) is on screen.
    view.set_photo(levels_of(4000, 3000), 2.0, QPointF(0, 0), entry, true);
    const auto visible = pairs(view.visible_blocks());
    // These two checks secure the setup: (0, 0) is on screen and must be kept, and (3, 0) is off
    // screen and may be dropped.
    ASSERT_EQ(visible.front(), std::make_pair(0, 0));
    ASSERT_EQ(std::count(visible.begin(), visible.end(), std::make_pair(3, 0)), 0);
    // A total exactly equal to the budget drops nothing, so the limit is inclusive.
    for (BlockKey key : keys)
        EXPECT_EQ(entry.find(key)->count(2.0), 1u);

    // A single extra byte crosses the limit. Dropping one level frees 64 MiB, which is more than
    // enough, so eviction has to stop after the first block.
    Blocks more;
    more.set({6, 5}, map_of({{2.0, one_byte()}}));
    view.add_blocks(more);
    // One byte over: the first block off screen in insertion order loses its full level, no more.
    EXPECT_EQ(entry.find({3, 0})->count(2.0), 0u);
    // Only the full level goes. The smaller one remains, so the block can still be drawn, less
    // sharply, until its full level is added again.
    EXPECT_EQ(entry.find({3, 0})->count(1.0), 1u);
    for (BlockKey key : {BlockKey{1, 0}, BlockKey{0, 0}, BlockKey{2, 0}, BlockKey{0, 1}})
        EXPECT_EQ(entry.find(key)->count(2.0), 1u);
}

TEST_F(ViewFixture, EvictionKeepsBlocksOnScreenAndIgnoresScaleOne) {
    const int side = 4096;
    // Scale 2 tests that blocks on screen are kept even over the budget. Scale 1 tests that
    // nothing is dropped even off screen, because there the level at 1.0 is itself the full level.
    for (double scale : {2.0, 1.0}) {
        SCOPED_TRACE(scale);
        Blocks entry;
        for (int i = 0; i < 9; ++i)  // 576 MiB, over the budget
            entry.set({i % 3, i / 3}, map_of({{scale, blank(side, side)}}));
        view.set_photo(levels_of(1600, 1200), scale, std::nullopt, entry, true);  // fitted: all on screen
        if (scale == 2.0)
            ASSERT_EQ(view.visible_blocks().size(), 9u);
        else
            view.set_zoom(view._max_zoom());  // most blocks off screen, yet scale 1 drops nothing
        // Nothing is added here, so a level missing afterwards could only have been dropped for
        // the budget.
        view.add_blocks(Blocks());
        for (const auto& [key, map] : entry)
            EXPECT_EQ(map->count(scale), 1u);
    }
}

TEST_F(ViewFixture, BadInputIsHeld) {
    QSignalSpy spy(&view, &CompareView::viewChanged);
    view.set_photo(levels_of(400, 300));
    view.set_photo(DisplayLevels{});  // acts as clear
    EXPECT_FALSE(view.has_photo());
    // One signal for the photo and one for the empty levels, which clear it.
    EXPECT_EQ(spy.count(), 2);

    struct Case {
        double scale;
        std::optional<QPointF> focus;
        double expected_scale;
        std::optional<QPointF> expected_focus;
    };
    // A scale that is zero, negative, NaN or infinite is replaced by 1. A focus is limited to 0 to
    // 1 on each axis, so (1.5, -0.5) becomes (1, 0), but a NaN on one axis discards the whole
    // focus.
    const double inf = INFINITY, nan = NAN;
    const std::vector<Case> cases = {
        {0.0, std::nullopt, 1.0, std::nullopt},
        {-2.0, std::nullopt, 1.0, std::nullopt},
        {nan, std::nullopt, 1.0, std::nullopt},
        {inf, std::nullopt, 1.0, std::nullopt},
        {2.0, QPointF(1.5, -0.5), 2.0, QPointF(1.0, 0.0)},
        {2.0, QPointF(nan, 0.5), 2.0, std::nullopt},
    };
    for (const Case& c : cases) {
        view.set_photo(levels_of(4000, 3000), c.scale, c.focus);
        EXPECT_EQ(view.scale(), c.expected_scale);
        EXPECT_EQ(view.focus(), c.expected_focus);
    }
    // Null images are not drawn, and a photo of size zero paints without a fault.
    view.set_photo(DisplayLevels{{1.0, QImage()}});
    EXPECT_FALSE(view.grab().isNull());
}

// ---- painting ---------------------------------------------------------------------

namespace {

QImage filled(int w, int h, QColor colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// The photo is painted red and the blocks blue or green, so the colour of a grabbed pixel tells
// which layer it came from.
const QColor RED(255, 0, 0), BLUE(0, 0, 255), GREEN(0, 255, 0);

/// Red display levels of a photo, and its blocks at `res` in `colours` taking turns
/// (by column + row) as the window cuts them.
struct Drawn {
    DisplayLevels levels;
    Blocks blocks;
};

Drawn drawn(int w, int h, double res, std::vector<QColor> colours = {BLUE}) {
    Drawn d;
    d.levels = {{1.0, filled(w, h, RED)}, {0.5, filled(w / 2, h / 2, RED)}};
    const int B = 576;
    for (int by = 0; by * B < h; ++by)
        for (int bx = 0; bx * B < w; ++bx) {
            // The last column and row hold what is left over. A 1600 × 1200 photo has three of
            // each, the last ones 448 wide and 48 high; at res 2 those images measure 896 and 96.
            const int bw = std::min(B, w - bx * B), bh = std::min(B, h - by * B);
            // With two colours, blocks that share an edge always differ, so the blocks form a
            // chequerboard.
            const QColor c = colours[(bx + by) % colours.size()];
            d.blocks.set({bx, by}, map_of({{res, filled(int(std::lround(bw * res)), int(std::lround(bh * res)), c)}}));
        }
    return d;
}

struct PaintFixture : ViewFixture {
    void SetUp() override {
        // Both settings come before the base SetUp, which shows the view. The scheme is fixed so
        // that the desktop's own setting cannot change colours, and the hint flag is shared by all
        // views, so an earlier test may have left it set.
        qputenv("BRISORA_COLOR_SCHEME", "light");
        CompareView::_reset_hint_seen();
        ViewFixture::SetUp();
    }
    // One fixed format without alpha lets two grabs be compared with == and single pixels with
    // exact colours.
    QImage grab() { return view.grab().toImage().convertToFormat(QImage::Format_RGB32); }
    /// The colour at widget point (x, y).
    QColor at(const QImage& image, double x, double y) {
        // The product is cut off, not rounded: x 399.5 is device pixel 399 at ratio 1 and 799 at
        // ratio 2.
        return image.pixelColor(int(x * r()), int(y * r()));
    }
    QColor base() const { return view.palette().color(QPalette::Base); }
};

// A difference of 3 per channel leaves room for rounding when translucent layers are blended.
// Tests that need exact pixels compare with == instead.
bool near(QColor a, QColor b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// A macro and not a function, so a failure is reported at the line of the test that used it.
#define EXPECT_COLOUR(actual, expected) EXPECT_TRUE(near(actual, expected)) << (actual).name().toStdString()

}  // namespace

TEST_F(PaintFixture, EmptyViewIsBase) {
    const QImage image = grab();
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            ASSERT_EQ(image.pixelColor(x, y), base()) << x << "," << y;
}

TEST_F(PaintFixture, MessageWithoutPhotoIsTextWithoutBox) {
    view.resize(360, 400);
    const QString text = "Opening… " + QString("a long line of words that wraps ").repeated(4);
    view.set_message(text);
    const QImage image = grab();
    // The text's ink: only Base and shades toward Text, within the wrap width, centred.
    int left = image.width(), right = -1;
    const QColor ink = view.palette().color(QPalette::Text);
    bool saw_ink = false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // There is no box behind this text, so any pixel that differs from Base must belong to
            // a letter. This is how the loop finds the leftmost and rightmost ink.
            if (c == base())
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            // Thin strokes are smoothed and may never reach the full text colour, hence the wide
            // tolerance of 40.
            saw_ink = saw_ink || near(c, ink, 40);
        }
    EXPECT_TRUE(saw_ink);
    const double wrap = 312 * r();
    EXPECT_LE(right - left + 1, wrap + 2);
    // The upper bound shows that the text wraps at 312 and the lower one that its lines really use
    // that width. The check of the middle allows 5 %, as wrapped lines rarely fill both sides
    // equally.
    EXPECT_GT(right - left + 1, wrap * 0.6);
    EXPECT_NEAR((left + right + 1) / 2.0, image.width() / 2.0, 0.05 * wrap);
}

TEST_F(PaintFixture, FittedComparisonShowsBothSidesLineHandleAndTags) {
    const Drawn d = drawn(1600, 1200, 1.0);
    // The photo fits at 0.5 and the split starts at 0.5, so the line stands at x 400 with the
    // photo on its left and the blocks on its right.
    view.set_photo(d.levels, 1.0, std::nullopt, d.blocks, true);
    const QImage image = grab();
    EXPECT_COLOUR(at(image, 200, 150), RED);
    EXPECT_COLOUR(at(image, 600, 450), BLUE);
    // A 2 px white line from top to bottom, centred on x 400.
    for (double y : {5.0, 100.0, 500.0}) {
        EXPECT_COLOUR(at(image, 399.5, y), Qt::white);
        EXPECT_COLOUR(at(image, 400.5, y), Qt::white);
        EXPECT_COLOUR(at(image, 397, y), RED);
        EXPECT_COLOUR(at(image, 402, y), BLUE);
    }
    // The accent disc with its white chevrons.
    const QColor accent("#166534");
    // The handle's centre is (400, 300). The three accent samples lie 11 pixels from it and must
    // be inside the disc, while (405, 316), almost 17 away, must be outside.
    EXPECT_COLOUR(at(image, 400, 289), accent);
    EXPECT_COLOUR(at(image, 411, 300), accent);
    EXPECT_COLOUR(at(image, 389, 300), accent);
    EXPECT_COLOUR(at(image, 406, 298), Qt::white);
    EXPECT_COLOUR(at(image, 394, 297), Qt::white);
    EXPECT_COLOUR(at(image, 405, 316), BLUE);  // below the disc, right of the line
    // Tags: before (top left), after (top right), hint (bottom centre); no zoom tag.
    const QColor on_red(105, 0, 0), on_blue(0, 0, 105);
    EXPECT_COLOUR(at(image, 13, 13), on_red);
    EXPECT_COLOUR(at(image, 787, 13), on_blue);
    EXPECT_COLOUR(at(image, 350, 588), on_red);
    EXPECT_COLOUR(at(image, 13, 588), RED);
}

TEST_F(PaintFixture, SplitAtTheEdgesShowsOneSide) {
    const Drawn d = drawn(1600, 1200, 1.0);
    struct Case {
        double press_x;
        QColor colour;
    };
    for (const Case& c : {Case{0, BLUE}, Case{800, RED}}) {
        // Setting the photo again in each round puts the split back to the middle, so the second
        // press does not start from the first one's result.
        view.set_photo(d.levels, 1.0, std::nullopt, d.blocks, true);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(c.press_x, 300), view.mapToGlobal(QPointF(c.press_x, 300)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &press);
        ASSERT_EQ(view.split(), c.press_x / 800);
        const QImage image = grab();
        // Height 150 and these four positions avoid the tags, the hint and the handle, so only the
        // photo or the blocks can be seen there.
        for (double x : {50.0, 250.0, 550.0, 750.0})
            EXPECT_COLOUR(at(image, x, 150), c.colour);
    }
}

TEST_F(PaintFixture, BlocksMeetWithoutSeams) {
    struct Case {
        int w, h;
        double scale;
        double zoom;
        QPointF centre;
    };
    // Zoomed out at z 0.3, and at 400 % in the bottom-right corner, where the last column
    // and row are slivers 8 source pixels wide.
    for (const Case& c : {Case{4000, 3000, 1.0, 0.3, QPointF(2000, 1500)},
                          Case{1160, 1160, 2.0, 8.0 / r(), QPointF(1160, 1160)}}) {
        SCOPED_TRACE(c.w);
        const Drawn d = drawn(c.w, c.h, c.scale, {BLUE, GREEN});
        view.set_photo(d.levels, c.scale, std::nullopt, d.blocks, true);
        view.set_zoom(c.zoom);
        // The exact centre is set after the zoom and then clamped. At ratio 1 and zoom 8 the view
        // covers 100 × 75 source pixels, so the corner (1160, 1160) becomes (1110, 1122.5).
        view._set_view_for_tests(c.zoom, c.centre, false);
        view._clamp();
        // The right half, below the tags, above the hint and clear of the handle.
        const QImage image = grab();
        const int x0 = int(420 * r()), y0 = int(40 * r()), y1 = int(560 * r());
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < image.width(); ++x) {
                const QColor col = image.pixelColor(x, y);
                // Exact equality is wanted here: a gap would let the red photo through, and a
                // smoothed edge would give a mixed colour that a tolerance might accept.
                ASSERT_TRUE(col == BLUE || col == GREEN) << x << "," << y << " " << col.name().toStdString();
            }
    }
}

TEST_F(PaintFixture, EmptyOrAbsentBlocksShowThePhoto) {
    Drawn d = drawn(1600, 1200, 1.0);
    d.blocks.set({2, 0}, std::make_shared<LevelMap>());
    Blocks partial;
    for (const auto& [key, map] : d.blocks)
        if (!(key == BlockKey{2, 2}))
            partial.set(key, map);
    view.set_photo(d.levels, 1.0, std::nullopt, partial, true);
    // At the fit of 0.5, column 2 starts at widget x 576 and row 2 at y 576. So (700, 100) lies in
    // block (2, 0), (700, 590) in block (2, 2) and (500, 400) in the untouched block (1, 1).
    const QImage image = grab();
    EXPECT_COLOUR(at(image, 700, 100), RED);  // block (2, 0): an empty map
    EXPECT_COLOUR(at(image, 700, 590), RED);  // block (2, 2): absent
    EXPECT_COLOUR(at(image, 500, 400), BLUE);
}

TEST_F(PaintFixture, ZoomTagRoundsHalvesToEven) {
    const Drawn d = drawn(4000, 3000, 2.0);
    // The zoom tag's corner, over a uniform photo and blocks, at a given percentage.
    // The tag's corner at a percentage; none when no zoom gives that percentage exactly.
    auto tag_at = [&](double percent) -> std::optional<QImage> {
        view.set_photo(d.levels, 2.0, std::nullopt, d.blocks, true);
        const double z0 = percent / 100.0 * 2.0 / r();
        double up = z0, down = z0;
        // Turning a percentage into a zoom and back can miss it by a rounding step. The loop
        // therefore tries up to 16 neighbouring doubles in each direction and takes a picture only
        // if the percentage is hit exactly; otherwise a half would not really be a half.
        for (int i = 0; i < 16; ++i) {
            for (double z : {up, down}) {
                view._set_view_for_tests(z, QPointF(2000, 1500), false);
                if (view.zoom_percent() == percent)
                    return grab().copy(0, int(550 * r()), int(120 * r()), int(50 * r()));
            }
            up = std::nextafter(up, INFINITY);
            down = std::nextafter(down, 0.0);
        }
        return std::nullopt;
    };
    const auto hundred = tag_at(100.0), ninety_nine_half = tag_at(99.5);
    const auto ninety_eight = tag_at(98.0), ninety_eight_half = tag_at(98.5);
    ASSERT_TRUE(hundred && ninety_eight);
    // The two tags must look different first, or the equalities below would hold for any rounding
    // rule.
    EXPECT_NE(*ninety_eight, *hundred);
    // A half may be out of reach on some screen ratios, so these picture checks are optional. 99.5
    // must look like 100, and 98.5 like 98, since the even neighbour wins in both cases.
    if (ninety_nine_half) {
        EXPECT_EQ(*ninety_nine_half, *hundred);
    }
    if (ninety_eight_half) {
        EXPECT_EQ(*ninety_eight_half, *ninety_eight);
    }
    // Halves that no zoom gives exactly (100.5 for one) are checked through the text alone.
    for (auto [percent, text] : {std::pair{99.5, "100%"}, {100.5, "100%"}, {98.5, "98%"}, {400.0, "400%"}})
        EXPECT_EQ(zoom_tag_text(percent), QString(text));
}

TEST_F(PaintFixture, MessageOverAPhotoSitsInADarkBox) {
    const Drawn d = drawn(1600, 1200, 1.0);
    view.set_photo(d.levels);
    view.set_message("Working");
    const QImage image = grab();
    const QRect text = QFontMetrics(view.font()).boundingRect(QRect(0, 0, 420, 1000),
                                                               Qt::AlignCenter | Qt::TextWordWrap, "Working");
    // The box is the wrapped text plus 16 pixels on the left and right and 11 above and below,
    // centred in the widget.
    QRectF box(0, 0, text.width() + 32, text.height() + 22);
    box.moveCenter(QPointF(400, 300));
    const QColor dark(85, 0, 0);  // black at alpha 170 over red
    // Each side is sampled 2 pixels inside and 2 outside, which pins every edge of the box to
    // within 2 pixels whatever font is in use.
    EXPECT_COLOUR(at(image, box.left() + 2, 300), dark);
    EXPECT_COLOUR(at(image, box.right() - 2, 300), dark);
    EXPECT_COLOUR(at(image, 400, box.top() + 2), dark);
    EXPECT_COLOUR(at(image, 400, box.bottom() - 2), dark);
    EXPECT_COLOUR(at(image, box.left() - 2, 300), RED);
    EXPECT_COLOUR(at(image, box.right() + 2, 300), RED);
    EXPECT_COLOUR(at(image, 400, box.top() - 2), RED);
    EXPECT_COLOUR(at(image, 400, box.bottom() + 2), RED);
}

// ---- a real window (run under a virtual X server; skipped offscreen) -------------------

namespace {

bool real_window() {
    return QGuiApplication::platformName() != QLatin1String("offscreen");
}

}  // namespace

TEST(RealWindow, ScreenShowsWhatTheViewDraws) {
    if (!real_window())
        GTEST_SKIP() << "needs a window system";
    qputenv("BRISORA_COLOR_SCHEME", "light");
    CompareView view;
    view.resize(800, 600);
    const Drawn d = drawn(1600, 1200, 1.0, {BLUE, GREEN});
    view.set_photo(d.levels, 1.0, std::nullopt, d.blocks, true);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QTest::qWait(50);
    // grabWindow reads what the screen really shows, while grab() has the view paint itself once
    // more. Comparing the two finds errors in what reached the window that a fresh painting would
    // hide.
    const QImage screen = view.screen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage drawn_here = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(screen.size(), drawn_here.size());
    EXPECT_TRUE(screen == drawn_here);
}

// ---- the mouse ----------------------------------------------------------------------

namespace {

// held is the state of the buttons after the event, as Qt reports it: a press includes its own
// button, a release leaves it out, and a move names no button of its own. sendEvent returns only
// after the handler has run, so tests can check the view right away.
void mouse(CompareView& view, QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::LeftButton,
           Qt::MouseButtons held = Qt::LeftButton) {
    QMouseEvent event(type, pos, view.mapToGlobal(pos), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &event);
}

void press(CompareView& view, QPointF pos, Qt::MouseButton button = Qt::LeftButton) {
    mouse(view, QEvent::MouseButtonPress, pos, button, button);
}
void move(CompareView& view, QPointF pos, Qt::MouseButtons held = Qt::LeftButton) {
    mouse(view, QEvent::MouseMove, pos, Qt::NoButton, held);
}
void release(CompareView& view, QPointF pos, Qt::MouseButton button = Qt::LeftButton,
             Qt::MouseButtons still_held = Qt::NoButton) {
    mouse(view, QEvent::MouseButtonRelease, pos, button, still_held);
}

bool wheel(QWidget& target, QPointF pos, QPoint angle) {
    // Angles are in eighths of a degree, so 120 is one notch of 15 degrees on a common wheel.
    QWheelEvent event(pos, target.mapToGlobal(pos), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // The event starts out ignored, so a true result means that a handler really accepted it.
    event.ignore();
    QCoreApplication::sendEvent(&target, &event);
    return event.isAccepted();
}

Qt::CursorShape shape(const QWidget& w) {
    return w.cursor().shape();
}

}  // namespace

TEST_F(PaintFixture, FittedComparisonTakesTheLineAnywhere) {
    const Drawn d = drawn(1600, 1200, 1.0);
    view.set_photo(d.levels, 1.0, std::nullopt, d.blocks, true);
    QSignalSpy spy(&view, &CompareView::viewChanged);
    ASSERT_FALSE(CompareView::hint_seen());
    press(view, QPointF(200, 300));
    // In a fitted comparison the press itself moves the line, wherever it lands: 200 / 800 = 0.25.
    // The moves to -50 and 900 leave the widget, and the split is held at 0 and 1.
    EXPECT_EQ(view.split(), 0.25);
    EXPECT_EQ(shape(view), Qt::SplitHCursor);
    move(view, QPointF(-50, 300));
    EXPECT_EQ(view.split(), 0.0);
    move(view, QPointF(900, 300));
    EXPECT_EQ(view.split(), 1.0);
    release(view, QPointF(900, 300));
    EXPECT_EQ(spy.count(), 0);  // the line moves without a signal
    EXPECT_TRUE(CompareView::hint_seen());

    // A view made afterwards shows no hint either.
    CompareView later;
    later.resize(800, 600);
    later.set_photo(d.levels, 1.0, std::nullopt, d.blocks, true);
    // (350, 588) is where the hint is painted in a new session. Plain red there shows that the
    // flag applies to all views and not just to the one that was dragged.
    const QImage image = later.grab().toImage();
    EXPECT_COLOUR(image.pixelColor(int(350 * r()), int(588 * r())), RED);
}

TEST_F(ViewFixture, ZoomedComparisonGrabsTheLineWithinEightPixels) {
    Blocks none;
    struct Case {
        double offset;
        bool drags_line;
    };
    // The line is at x 400. Exactly 8 pixels to either side still takes it, and 8.5 does not; then
    // the same movement pans the photo and leaves the split alone.
    for (const Case& c : {Case{8.0, true}, Case{-8.0, true}, Case{8.5, false}, Case{-8.5, false}}) {
        SCOPED_TRACE(c.offset);
        view.set_photo(levels_of(4000, 3000), 2.0, QPointF(0.5, 0.5), none, true);
        // This has to hold for the test to mean anything, since a fitted comparison takes the line
        // from anywhere.
        ASSERT_FALSE(view.is_fitted());
        const QPointF centre = view.centre();
        press(view, QPointF(400 + c.offset, 300));
        move(view, QPointF(300, 300));
        if (c.drags_line) {
            EXPECT_EQ(view.split(), 300.0 / 800);
            EXPECT_EQ(view.centre(), centre);
        } else {
            EXPECT_EQ(view.split(), 0.5);
            EXPECT_NE(view.centre(), centre);
        }
        release(view, QPointF(300, 300));
    }
}

TEST_F(ViewFixture, PanFollowsTheMouseAndEmitsAtEveryMove) {
    view.set_photo(levels_of(4000, 3000), 2.0, QPointF(0.5, 0.5), {}, true);
    const double z = view.zoom();
    const QPointF centre = view.centre();
    QSignalSpy spy(&view, &CompareView::viewChanged);
    press(view, QPointF(100, 100));
    EXPECT_EQ(shape(view), Qt::ClosedHandCursor);
    for (int i = 1; i <= 5; ++i)
        move(view, QPointF(100 - 10 * i, 100 + 4 * i));
    EXPECT_EQ(spy.count(), 5);
    // The mouse ends 50 to the left and 20 down from the press. The photo follows it, so the
    // centre moves the opposite way, by those distances divided by the zoom.
    EXPECT_NEAR(view.centre().x(), centre.x() + 50 / z, 1e-9);
    EXPECT_NEAR(view.centre().y(), centre.y() - 20 / z, 1e-9);
    // Held inside the photo however far the mouse goes.
    move(view, QPointF(100000, 100000));
    // Dragging far down and right runs into the photo's top-left corner, where the centre is half
    // a view from each edge.
    EXPECT_EQ(view.centre(), QPointF(400 / z, 300 / z));
    release(view, QPointF(0, 0));
    EXPECT_EQ(shape(view), Qt::OpenHandCursor);  // far from the line now at x 0
}

TEST_F(ViewFixture, PressesThatStartNothing) {
    // Fitted without a comparison: nothing happens, the arrow stays.
    view.set_photo(levels_of(4000, 3000));
    press(view, QPointF(200, 200));
    move(view, QPointF(300, 250));
    EXPECT_TRUE(view.is_fitted());
    EXPECT_EQ(view.centre(), QPointF(2000, 1500));
    EXPECT_EQ(shape(view), Qt::ArrowCursor);
    release(view, QPointF(300, 250));

    // A right press changes nothing; releasing any button ends a pan, the left still held.
    view.set_photo(levels_of(4000, 3000), 2.0, QPointF(0.5, 0.5), {}, true);
    const QPointF centre = view.centre();
    // The move reports only the right button as held, so neither a pan nor a drag of the line may
    // begin.
    press(view, QPointF(200, 200), Qt::RightButton);
    move(view, QPointF(250, 250), Qt::RightButton);
    EXPECT_EQ(view.centre(), centre);
    EXPECT_EQ(view.split(), 0.5);
    press(view, QPointF(200, 200));
    // Releasing the right button ends the pan although the left one is still down, so the next
    // move must leave the centre where it was.
    release(view, QPointF(200, 200), Qt::RightButton, Qt::LeftButton);
    move(view, QPointF(260, 260));
    EXPECT_EQ(view.centre(), centre);

    // Without a photo: the arrow and nothing else.
    view.clear();
    // The spy is made after clear(), whose own signal would otherwise be counted.
    QSignalSpy spy(&view, &CompareView::viewChanged);
    press(view, QPointF(100, 100));
    move(view, QPointF(150, 100));
    release(view, QPointF(150, 100));
    EXPECT_EQ(shape(view), Qt::ArrowCursor);
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(ViewFixture, WheelZoomsAboutTheMouse) {
    struct Case {
        QPoint angle;
        double factor;
    };
    // The factor is 1.25 to the power of angle / 120: one notch up gives 1.25, one down 1 / 1.25 =
    // 0.8, and half a notch the square root. A sideways wheel leaves the zoom alone, yet the event
    // is still accepted.
    for (const Case& c : {Case{{0, 120}, 1.25}, Case{{0, -120}, 0.8}, Case{{0, 60}, std::sqrt(1.25)},
                          Case{{120, 0}, 1.0}}) {
        SCOPED_TRACE(c.factor);
        view.set_photo(levels_of(4000, 3000), 2.0);
        // Starting from zoom 1 makes the new zoom equal to the factor itself.
        view.set_zoom(1.0);
        const QPointF at(250, 170);
        const QPointF source = view._to_source(at);
        EXPECT_TRUE(wheel(view, at, c.angle));
        EXPECT_NEAR(view.zoom(), c.factor, 1e-12);
        const QPointF after = view._to_source(at);
        EXPECT_NEAR(after.x(), source.x(), 1e-6);
        EXPECT_NEAR(after.y(), source.y(), 1e-6);
    }
}

namespace {

struct WheelCounter : QWidget {
    int wheels = 0;
    // Qt passes a wheel event that a child ignores on to its parent, so this count rises if the
    // view lets one through.
    void wheelEvent(QWheelEvent* event) override {
        ++wheels;
        event->accept();
    }
};

}  // namespace

TEST(CompareViewWheel, NeverReachesTheParent) {
    WheelCounter parent;
    auto* view = new CompareView(&parent);
    parent.resize(800, 600);
    view->resize(800, 600);
    parent.show();
    // Both directions are sent with and without a photo, because a sideways turn or an empty view
    // has nothing to zoom and could easily be left unaccepted.
    for (QPoint angle : {QPoint(120, 0), QPoint(0, 120)}) {
        wheel(*view, QPointF(10, 10), angle);  // no photo: accepted all the same
        view->set_photo(levels_of(400, 300));
        wheel(*view, QPointF(10, 10), angle);
        view->clear();
    }
    EXPECT_EQ(parent.wheels, 0);
}

TEST_F(ViewFixture, DoubleClickTogglesBetweenFitAndActual) {
    const QPointF at(600, 150);
    // As Qt delivers a double-click: press, release, double-click, release.
    auto double_click = [&] {
        press(view, at);
        release(view, at);
        mouse(view, QEvent::MouseButtonDblClick, at);
        release(view, at);
    };
    // Fitted comparison: the press moves the line, then 100 % about the point.
    view.set_photo(levels_of(4000, 3000), 2.0, std::nullopt, {}, true);
    // Taken while the view is still fitted, this is the photo point under the mouse, (3000, 750).
    // It must be under the mouse again after the zoom to 100 %.
    const QPointF source = view._to_source(at);
    double_click();
    EXPECT_EQ(view.split(), 0.75);
    EXPECT_NEAR(view.zoom_percent(), 100.0, 1e-9);
    EXPECT_NEAR(view._to_source(at).x(), source.x(), 1e-6);
    EXPECT_NEAR(view._to_source(at).y(), source.y(), 1e-6);

    struct Case {
        double percent;
        bool fits;
    };
    // From 99.5 % up, which the tag shows as 100 %, a double-click returns to the fit; at 99.4 %
    // it goes to 100 % first. The choice thus agrees with the number the user sees.
    for (const Case& c : {Case{100.0, true}, Case{99.5, true}, Case{400.0, true}, Case{99.4, false}}) {
        SCOPED_TRACE(c.percent);
        view.set_photo(levels_of(4000, 3000), 2.0);
        view.set_zoom(c.percent / 100.0 * 2.0 / r());
        ASSERT_NEAR(view.zoom_percent(), c.percent, 1e-9);
        double_click();
        if (c.fits) {
            EXPECT_TRUE(view.is_fitted());
        } else {
            EXPECT_NEAR(view.zoom_percent(), 100.0, 1e-9);
        }
    }
}

TEST_F(ViewFixture, ResizeKeepsAFittedViewFitted) {
    QSignalSpy spy(&view, &CompareView::viewChanged);
    view.resize(900, 700);
    EXPECT_EQ(spy.count(), 0);  // no photo

    view.set_photo(levels_of(4000, 3000));
    spy.clear();
    view.resize(1000, 500);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(view.is_fitted());
    // 1000 × 500 gives 0.25 for the width and 500 / 3000 for the height, and the smaller one is
    // the fit.
    EXPECT_DOUBLE_EQ(view.zoom(), 500.0 / 3000);

    // 0.3 is a zoom chosen by the user. The larger window raises the fit to 0.5, so the zoom is
    // lifted to that limit, but the view is not marked as fitted.
    view.set_zoom(0.3);
    view.resize(2000, 1600);  // the fit is now 0.5
    EXPECT_DOUBLE_EQ(view.zoom(), 0.5);
    EXPECT_FALSE(view.is_fitted());
}

namespace {

/// A shown top-level view in a real window, exposed and given the pointer's first events.
struct RealView {
    CompareView view;
    RealView() {
        qputenv("BRISORA_COLOR_SCHEME", "light");
        view.resize(800, 600);
        view.show();
        view.activateWindow();
    }
    // Kept out of the constructor so that each test can stop with ASSERT_TRUE if the window never
    // appears.
    bool ready() { return QTest::qWaitForWindowExposed(&view); }
    // The short wait lets the pointer event reach the view before the cursor is read.
    void hover(QPoint at) {
        QTest::mouseMove(&view, at);
        QTest::qWait(20);
    }
};

}  // namespace

TEST(RealWindow, CursorsShowWhatAPressWouldDo) {
    if (!real_window())
        GTEST_SKIP() << "needs a window system";
    RealView w;
    ASSERT_TRUE(w.ready());
    CompareView& view = w.view;

    w.hover({300, 300});
    EXPECT_EQ(shape(view), Qt::ArrowCursor);  // no photo

    const Drawn d = drawn(1600, 1200, 2.0);
    view.set_photo(d.levels, 2.0, std::nullopt, d.blocks, true);
    for (QPoint at : {QPoint(20, 30), QPoint(780, 580), QPoint(400, 300)}) {
        w.hover(at);
        EXPECT_EQ(shape(view), Qt::SplitHCursor) << at.x();  // anywhere in a fitted comparison
    }

    // Without a comparison there is no line to take, so a zoomed view offers only panning: an open
    // hand at rest and a closed one while the button is down.
    view.set_photo(d.levels, 2.0);
    view.zoom_actual();
    w.hover({200, 200});
    EXPECT_EQ(shape(view), Qt::OpenHandCursor);
    QTest::mousePress(&view, Qt::LeftButton, {}, {200, 200});
    EXPECT_EQ(shape(view), Qt::ClosedHandCursor);
    QTest::mouseMove(&view, {260, 220});
    EXPECT_EQ(shape(view), Qt::ClosedHandCursor);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, {260, 220});
    EXPECT_EQ(shape(view), Qt::OpenHandCursor);

    // Panning a zoomed comparison: the closed hand stays while the line passes under the pointer.
    view.set_photo(d.levels, 2.0, std::nullopt, d.blocks, true);
    view.zoom_actual();
    // x 300 is 100 pixels away from the line at 400, so this press starts a pan and does not take
    // the line.
    QTest::mousePress(&view, Qt::LeftButton, {}, {300, 300});
    EXPECT_EQ(shape(view), Qt::ClosedHandCursor);
    QTest::mouseMove(&view, {400, 300});
    EXPECT_TRUE(view._on_line(QPointF(400, 300)));
    EXPECT_EQ(shape(view), Qt::ClosedHandCursor);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, {400, 300});
    EXPECT_EQ(shape(view), Qt::SplitHCursor);  // on the line once the pan ends
}

TEST(RealWindow, DraggedLineShowsOnScreen) {
    if (!real_window())
        GTEST_SKIP() << "needs a window system";
    RealView w;
    ASSERT_TRUE(w.ready());
    CompareView& view = w.view;
    const Drawn d = drawn(1600, 1200, 1.0);
    view.set_photo(d.levels, 1.0, std::nullopt, d.blocks, true);
    QTest::mousePress(&view, Qt::LeftButton, {}, {400, 300});
    // The line stops at 300 on the way to 200. The strip it left must be repainted correctly, and
    // the samples on both sides of the final position check that on the real screen.
    QTest::mouseMove(&view, {300, 300});
    QTest::mouseMove(&view, {200, 300});
    QTest::mouseRelease(&view, Qt::LeftButton, {}, {200, 300});
    EXPECT_EQ(view.split(), 0.25);
    QTest::qWait(100);  // let the repaint reach the server
    const QImage screen = view.screen()->grabWindow(view.winId()).toImage();
    const double r = view.devicePixelRatioF();
    auto at = [&](double x, double y) { return screen.pixelColor(int(x * r), int(y * r)); };
    for (double y : {50.0, 450.0}) {
        EXPECT_COLOUR(at(199.5, y), Qt::white);
        EXPECT_COLOUR(at(200.5, y), Qt::white);
        EXPECT_COLOUR(at(196, y), RED);
        EXPECT_COLOUR(at(204, y), BLUE);
    }
    // The handle moved along with the line: these points are 11 pixels to either side of its new
    // centre at x 200.
    EXPECT_COLOUR(at(211, 300), QColor("#166534"));  // the handle
    EXPECT_COLOUR(at(189, 300), QColor("#166534"));
}

TEST_F(PaintFixture, PhotoLeftOutUnderBlocksChangesNoPixel) {
    // Blocks of two colours, one translucent, one empty and one absent, at several zooms and lines.
    Drawn d = drawn(2000, 1500, 2.0, {BLUE, GREEN});
    // 1152 is 576 × 2, so this image covers block (1, 1) at res 2. At alpha 128 the photo shows
    // through it, and leaving the photo out beneath this block would change the colour.
    QImage translucent(1152, 1152, QImage::Format_ARGB32_Premultiplied);
    translucent.fill(QColor(0, 0, 255, 128));
    d.blocks.set({1, 1}, map_of({{2.0, translucent}}));
    d.blocks.set({2, 0}, std::make_shared<LevelMap>());
    Blocks blocks;
    for (const auto& [key, map] : d.blocks)
        if (!(key == BlockKey{0, 2}))
            blocks.set(key, map);
    struct Case {
        double zoom_percent;
        double press_x;
    };
    // Percentage 0 keeps the view fitted, where the press moves the line, also to a fraction of a
    // pixel such as 123.4. At ratio 1 the fit is 20 %, so 37 % is zoomed in, and a press at 555.5
    // is too far from the line to take it.
    for (const Case& c : {Case{0, 400}, Case{0, 123.4}, Case{37.0, 555.5}, Case{100.0, 400}, Case{400.0, 401}}) {
        SCOPED_TRACE(c.zoom_percent);
        view.set_photo(d.levels, 2.0, std::nullopt, blocks, true);
        if (c.zoom_percent > 0)
            view.set_zoom(c.zoom_percent / 100.0 * 2.0 / r(), QPointF(500, 350));
        press(view, QPointF(c.press_x, 300));
        release(view, QPointF(c.press_x, 300));
        // The flag belongs to the class and affects every view, so it is switched back right after
        // the reference is taken. The second grab leaves the photo out where blocks hide it and
        // must match the first pixel for pixel.
        CompareView::_draw_photo_under_blocks = true;
        const QImage reference = grab();
        CompareView::_draw_photo_under_blocks = false;
        EXPECT_TRUE(grab() == reference);
    }
}
