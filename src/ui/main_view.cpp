// The main view's construction and the two buttons it keeps current itself (edit and zoom).
#include "ui/main_view.h"

// Qt
#include <QFrame>
#include <QEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QToolTip>
#include <QVBoxLayout>

// ours
#include "foundation/i18n.h"
#include "ui/compare_view.h"
#include "ui/goal_panel.h"
#include "ui/theme.h"
#include "ui/thumb_strip.h"
#include "ui/ui.h"

namespace brisora::ui {

namespace {

QString tr_q(std::string_view key) { return QString::fromStdString(i18n::tr(key)); }

// A button of the tool row that can fold to its icon alone when the row is short of room. Its
// words stay its text (for tests, screen readers and the tooltip it shows while folded).
class FoldingButton : public QPushButton {
public:
    using QPushButton::QPushButton;

    bool folded() const { return _folded; }
    void set_folded(bool folded) {
        if (folded == _folded) return;
        _folded = folded;
        updateGeometry();
        update();
    }
    /// The width its words take beyond the folded button.
    int words_width() const { return QPushButton::sizeHint().width() - folded_hint().width(); }

    QSize sizeHint() const override { return _folded ? folded_hint() : QPushButton::sizeHint(); }
    QSize minimumSizeHint() const override { return _folded ? folded_hint() : QPushButton::minimumSizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (!_folded) return QPushButton::paintEvent(event);
        QStylePainter painter(this);
        painter.drawControl(QStyle::CE_PushButton, folded_option());
    }
    bool event(QEvent* event) override {
        if (_folded && event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
            return true;
        }
        return QPushButton::event(event);
    }

private:
    QStyleOptionButton folded_option() const {
        QStyleOptionButton option;
        initStyleOption(&option);
        option.text.clear();
        return option;
    }
    QSize folded_hint() const {
        const QStyleOptionButton option = folded_option();
        // As tall as with its words, as wide as its icon.
        const QSize content(option.iconSize.width(), std::max(option.iconSize.height(), fontMetrics().height()));
        return style()->sizeFromContents(QStyle::CT_PushButton, &option, content, this);
    }

    bool _folded = false;
};

// A line as long as most info lines are: a camera's file name and size.
const QString INFO_ROOM_SAMPLE = QString::fromUtf8("\u2702 IMG_0000.jpg \u00b7 6000 \u00d7 4000");

}  // namespace

//  row ─┬─ left ─┬─ compare
//       │        ├─ tools:     edit_btn, remove_btn, info …, select_btn, zoom_btn
//       │        └─ strip_row: add_btn, strip
//       └─ side ─── panel
MainView::MainView(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* left = new QVBoxLayout;
    left->setContentsMargins(16, 12, 16, 12);
    left->setSpacing(8);
    row->addLayout(left, 1);

    compare = new CompareView;
    left->addWidget(compare, 1);

    auto* tools = new QHBoxLayout;
    tools->setSpacing(8);
    edit_btn = theme::with_icon(new FoldingButton(tr_q("add.edit")), QStringLiteral("crop"));
    connect(edit_btn, &QPushButton::clicked, this, &MainView::editRequested);
    tools->addWidget(edit_btn);
    remove_btn = theme::with_icon(new FoldingButton(tr_q("s.tool.remove")), QStringLiteral("remove"));
    connect(remove_btn, &QPushButton::clicked, this, &MainView::removeRequested);
    tools->addWidget(remove_btn);
    info = new ElideLabel;
    _muted(info);
    tools->addWidget(info, 1);
    info->installEventFilter(this);
    select_btn = new QPushButton(tr_q("s.select.all"));
    select_btn->setToolTip(tip(tr_q("s.select.tip")));
    connect(select_btn, &QPushButton::clicked, this, &MainView::selectAllRequested);
    tools->addWidget(select_btn);
    select_btn->hide();
    zoom_btn = new QPushButton(tr_q("s.view.fit"));
    connect(zoom_btn, &QPushButton::clicked, compare, &CompareView::toggle_zoom);
    tools->addWidget(zoom_btn);
    left->addLayout(tools);

    auto* strip_row = new QHBoxLayout;
    strip_row->setSpacing(8);
    add_btn = new QPushButton(QStringLiteral("+"));
    add_btn->setFixedSize(STRIP_ICON.height() + 4, STRIP_ICON.height() + 4);
    add_btn->setStyleSheet(QStringLiteral(
        "QPushButton { font-size: 24px; border: 1px dashed palette(mid); border-radius: 8px; padding: 0; }"));
    add_btn->setToolTip(tr_q("add.add"));
    add_btn->setCursor(Qt::PointingHandCursor);
    connect(add_btn, &QPushButton::clicked, this, &MainView::addRequested);
    strip_row->addWidget(add_btn, 0, Qt::AlignVCenter);
    strip = new ThumbStrip;
    strip_row->addWidget(strip, 1);
    left->addLayout(strip_row);

    auto* side = new QFrame(this);
    side->setObjectName(QStringLiteral("side"));
    // A frame without a shape neither paints nor makes room for its style sheet's line.
    side->setFrameShape(QFrame::StyledPanel);
    side->setStyleSheet(QStringLiteral("QFrame#side { border-left: 1px solid palette(mid); }"));
    auto* side_col = new QVBoxLayout(side);
    side_col->setContentsMargins(0, 0, 0, 0);
    panel = new GoalPanel;
    side_col->addWidget(panel);
    row->addWidget(side);

    connect(compare, &CompareView::viewChanged, this, &MainView::_zoom_text);
    // Without a photo the button must not offer a zoom, even before the first viewChanged.
    _zoom_text();
}

void MainView::set_edit_state(bool visible, bool video, bool enabled) {
    edit_btn->setVisible(visible);
    if (video) {
        edit_btn->setText(tr_q("add.trim"));
        theme::with_icon(edit_btn, QStringLiteral("cut"));
        edit_btn->setToolTip(tip(tr_q("add.trim_tip")));
    } else {
        edit_btn->setText(tr_q("add.edit"));
        theme::with_icon(edit_btn, QStringLiteral("crop"));
        edit_btn->setToolTip(tip(tr_q("add.edit_tip")));
    }
    edit_btn->setEnabled(enabled);
}

bool MainView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == info && event->type() == QEvent::Resize) _fit_tools();
    return QWidget::eventFilter(watched, event);
}

void MainView::_fit_tools() {
    // The info line keeps room for a name and a size: below that the edit and remove buttons fold
    // to their icons, and they unfold once their words fit beside that room again.
    const int room = info->fontMetrics().horizontalAdvance(INFO_ROOM_SAMPLE);
    const std::array buttons{static_cast<FoldingButton*>(edit_btn), static_cast<FoldingButton*>(remove_btn)};
    const bool folded = static_cast<FoldingButton*>(remove_btn)->folded();
    int words = 0;
    for (FoldingButton* button : buttons)
        if (folded && !button->isHidden()) words += button->words_width();
    const bool fold = folded ? info->width() - words < room : info->width() < room;
    for (FoldingButton* button : buttons) button->set_folded(fold);
}

void MainView::_zoom_text() {
    zoom_btn->setText(tr_q(compare->is_fitted() ? "s.view.zoom" : "s.view.fit"));
    zoom_btn->setEnabled(compare->has_photo());
}

}  // namespace brisora::ui
