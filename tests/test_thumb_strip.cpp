// Tests of the thumbnail strip: the tick corner, Ctrl and Shift gestures, the context menu, cursor and layout.
#include <functional>
#include <memory>

// Qt
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

// ours
#include "foundation/i18n.h"
#include "ui/thumb_strip.h"
#include "ui/ui.h"

namespace {

using namespace brisora;
using ui::ThumbStrip;

// Drives a real, shown ThumbStrip with synthetic mouse events and hand-emitted signals, then
// checks the requests it sends, its current row, its cursor and its layout. Rows carry their path
// in Qt::UserRole, and the spies catch the request signals, so a test can tell from the path which
// row a gesture hit. Widgets are shown and events pumped, so a QApplication must exist before
// these tests run.
QString path_of(int i) { return QStringLiteral("/photos/p%1.jpg").arg(i); }

/// A shown strip with `n` rows made as the window makes them.
std::unique_ptr<ThumbStrip> strip_with(int n, int width = 600) {
    auto strip = std::make_unique<ThumbStrip>();
    for (int i = 0; i < n; ++i) {
        auto* item = new QListWidgetItem;
        item->setData(Qt::UserRole, path_of(i));
        item->setToolTip(path_of(i));
        item->setSizeHint(ui::STRIP_ICON + QSize(8, 8));
        strip->addItem(item);
    }
    // Only the width changes; the strip keeps its own height, which the layout test expects to be
    // 82.
    strip->resize(width, strip->height());
    strip->show();
    // Lets pending show and layout events run, so that visualItemRect gives settled positions.
    QApplication::processEvents();
    return strip;
}

// The spies connect on construction, so signals sent before that are not counted; declare one
// after its strip.
struct Spies {
    explicit Spies(ThumbStrip* s)
        : remove(s, &ThumbStrip::removeRequested), tick(s, &ThumbStrip::tickRequested),
          range(s, &ThumbStrip::rangeRequested) {}
    QSignalSpy remove, tick, range;
};

TEST(ThumbStrip, PressesAreTicksRangesOrPlainClicks) {
    enum Outcome { TICK, RANGE, CLICK };
    // The corner reaches to offset 30 on both axes, so 31 on either one is a plain click. The
    // offset 60,40 lies outside it, so there only the modifier decides: Shift wins over Ctrl, and
    // with ticks off neither has an effect.
    const struct {
        bool ticks;
        QPoint offset;  // from the cell's top-left corner
        Qt::KeyboardModifiers mods;
        Outcome outcome;
    } cases[] = {
        {true, {30, 30}, Qt::NoModifier, TICK},
        {true, {0, 0}, Qt::NoModifier, TICK},
        {true, {31, 0}, Qt::NoModifier, CLICK},
        {true, {0, 31}, Qt::NoModifier, CLICK},
        {true, {60, 40}, Qt::ControlModifier, TICK},
        {true, {60, 40}, Qt::ShiftModifier, RANGE},
        {true, {60, 40}, Qt::ShiftModifier | Qt::ControlModifier, RANGE},
        {false, {10, 10}, Qt::NoModifier, CLICK},
        {false, {60, 40}, Qt::ControlModifier, CLICK},
        {false, {60, 40}, Qt::ShiftModifier, CLICK},
    };
    for (const auto& c : cases) {
        auto strip = strip_with(3);
        strip->ticks = c.ticks;
        // Row 0 is current and row 1 gets the press, so the current row afterwards tells a click
        // (1) from a tick or range (0).
        strip->setCurrentRow(0);
        Spies spies(strip.get());
        QListWidgetItem* target = strip->item(1);
        const QPoint at = strip->visualItemRect(target).topLeft() + c.offset;
        // Proves that the offset lands on row 1, so a later failure concerns the gesture and not
        // the cell size.
        ASSERT_EQ(strip->itemAt(at), target);
        QTest::mouseClick(strip->viewport(), Qt::LeftButton, c.mods, at);
        const char* what = c.outcome == TICK ? "tick" : c.outcome == RANGE ? "range" : "click";
        EXPECT_EQ(spies.tick.count(), c.outcome == TICK ? 1 : 0) << what << " " << c.offset.x() << "," << c.offset.y();
        EXPECT_EQ(spies.range.count(), c.outcome == RANGE ? 1 : 0) << what;
        // For a plain click this refers to the empty range spy, so its first entry may be read
        // only under the check below.
        const QSignalSpy& fired = c.outcome == TICK ? spies.tick : spies.range;
        if (c.outcome != CLICK) {
            EXPECT_EQ(fired.at(0).at(0).toString(), path_of(1));
        }
        // A tick gesture leaves the item shown alone; a plain click shows the item.
        EXPECT_EQ(strip->currentRow(), c.outcome == CLICK ? 1 : 0) << what;
    }
}

TEST(ThumbStrip, TickCornerIsInclusiveAndNeedsTicks) {
    auto strip = strip_with(2);
    const QListWidgetItem* item = strip->item(1);
    const QPoint corner = strip->visualItemRect(item).topLeft();
    // Ticks are off on a new strip, so even the exact corner does not count.
    EXPECT_FALSE(strip->_in_tick(item, corner));
    strip->ticks = true;
    EXPECT_TRUE(strip->_in_tick(item, corner + QPoint(ThumbStrip::TICK_ZONE, ThumbStrip::TICK_ZONE)));
    EXPECT_FALSE(strip->_in_tick(item, corner + QPoint(ThumbStrip::TICK_ZONE + 1, 5)));
    // itemAt gives null over empty space, so a null item must be refused even with ticks on.
    EXPECT_FALSE(strip->_in_tick(nullptr, corner));
}

/// Runs `act` on the popup menu once it is open, or records that none opened.
void on_popup(std::function<void(QMenu*)> act) {
    // The menu blocks inside its own event loop, and the zero timer fires from there. Call this
    // before the signal that opens the menu; if none opened, `act` gets null.
    QTimer::singleShot(0, [act] { act(qobject_cast<QMenu*>(QApplication::activePopupWidget())); });
}

TEST(ThumbStrip, ContextMenuAsksToRemoveTheItemUnderThePoint) {
    // The menu text is compared in English below.
    i18n::set_language("en");
    auto strip = strip_with(3);
    Spies spies(strip.get());
    const QPoint at = strip->visualItemRect(strip->item(2)).center();

    QString seen;
    // Capturing `seen` by reference works because the timer fires before the emit below returns.
    on_popup([&](QMenu* menu) {
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->actions().size(), 1);
        seen = menu->actions()[0]->text();
        menu->actions()[0]->trigger();
        menu->close();
    });
    emit strip->customContextMenuRequested(at);
    EXPECT_EQ(seen, QStringLiteral("Remove from the list"));
    ASSERT_EQ(spies.remove.count(), 1);
    EXPECT_EQ(spies.remove.at(0).at(0).toString(), path_of(2));

    on_popup([](QMenu* menu) {
        ASSERT_NE(menu, nullptr);
        menu->close();
    });
    emit strip->customContextMenuRequested(at);
    EXPECT_EQ(spies.remove.count(), 1);  // closed without a choice

    // Empty space: no menu, nothing asked.
    const QPoint past = strip->visualItemRect(strip->item(2)).topRight() + QPoint(40, 10);
    ASSERT_EQ(strip->itemAt(past), nullptr);
    emit strip->customContextMenuRequested(past);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(spies.remove.count(), 1);
}

TEST(ThumbStrip, PointingHandOverItemsArrowElsewhere) {
    auto strip = strip_with(2);
    auto move_to = [&](QPoint pos) {
        // A move with no button held is a hover; sendEvent delivers it at once, so the cursor can
        // be read straight after.
        QMouseEvent move(QEvent::MouseMove, pos, strip->viewport()->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(strip->viewport(), &move);
        return strip->viewport()->cursor().shape();
    };
    EXPECT_EQ(move_to(strip->visualItemRect(strip->item(0)).center()), Qt::PointingHandCursor);
    // Coming from an item, the hand must change back to the arrow.
    EXPECT_EQ(move_to(strip->visualItemRect(strip->item(1)).topRight() + QPoint(30, 5)), Qt::ArrowCursor);
    strip->ticks = true;
    EXPECT_EQ(move_to(strip->visualItemRect(strip->item(1)).center()), Qt::PointingHandCursor);
}

TEST(ThumbStrip, ManyItemsStayInOneRowWithOnlyAHorizontalBar) {
    auto strip = strip_with(50);
    EXPECT_EQ(strip->height(), 82);
    EXPECT_EQ(strip->iconSize(), ui::STRIP_ICON);
    const int top = strip->visualItemRect(strip->item(0)).top();
    // Equal tops for all 50 rows show that nothing wrapped at a width of 600.
    for (int i = 1; i < 50; ++i) ASSERT_EQ(strip->visualItemRect(strip->item(i)).top(), top) << i;
    EXPECT_TRUE(strip->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(strip->verticalScrollBar()->isVisible());
    // Files dropped on the strip go on to the window.
    EXPECT_FALSE(strip->viewport()->acceptDrops());
    EXPECT_EQ(strip->movement(), QListView::Static);
}

}  // namespace
