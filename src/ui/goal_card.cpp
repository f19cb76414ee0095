// One goal of the choices panel: picture, title, pill, round mark, description and its options.
#include "ui/goal_card.h"

// standard library
#include <cmath>
#include <string>

// Qt
#include <QCoreApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

// ours
#include "engine/core.h"
#include "foundation/i18n.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace brisora::ui {

namespace {

// The frame plus the padding is 13 px in every look, so the content never moves.
constexpr int PADDING_CHOSEN = 11;
// The 13 px are 11 + 2 px of border when chosen and 12 + 1 px otherwise, so a border width changed
// in the card's sheet needs its padding changed here too.
constexpr int PADDING_PLAIN = 12;

QString grey_ground() { return theme::is_dark() ? QStringLiteral("#2F3136") : QStringLiteral("#E6EAF0"); }

}  // namespace

QString _text(const std::string& key) { return QString::fromStdString(i18n::tr(key)); }

QVariant _setting(const SettingsMap& values, const char* key) {
    // value() alone would give a default-made QVariant for a missing key, and the toBool() in
    // set_values would quietly read that as off.
    if (!values.contains(QLatin1String(key)))
        throw ValueError(std::string("settings value \"") + key + "\" missing");
    return values.value(QLatin1String(key));
}

double _setting_double(const SettingsMap& values, const char* key) {
    bool ok = false;
    const double number = _setting(values, key).toDouble(&ok);
    if (!ok || !std::isfinite(number))
        throw ValueError(std::string("settings value \"") + key + "\" is not a number");
    return number;
}

// Missing keys, texts that are no number and NaN throw here as well, since the value comes from
// _setting_double. The cut makes 2.9 into 2 and -2.9 into -2.
int _setting_int(const SettingsMap& values, const char* key) {
    // Through double, so a stored 2.0 counts as 2.
    return int(std::trunc(_setting_double(values, key)));
}

QString _faint_color() { return theme::is_dark() ? QStringLiteral("#7D838C") : QStringLiteral("#8A93A3"); }

QPixmap _radio_pixmap(bool on, int size) {
    // Twice the pixels at ratio 2: size 20 gives a 40 x 40 bitmap, while the painter below still
    // works in coordinates from 0 to 20.
    QPixmap pixmap(2 * size, 2 * size);
    pixmap.setDevicePixelRatio(2.0);
    // A new QPixmap has undefined content, so it must be cleared before the ring is drawn on it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset leaves room for half the pen. At size 20 the ring runs from 1.5 to 18.5, and the 2
    // px pen reaches out to 0.5, still inside the pixmap.
    const QRectF ring(1.5, 1.5, size - 3.0, size - 3.0);
    if (on) {
        const QColor colour = accent();
        painter.setPen(QPen(colour, 2.0));
        painter.setBrush(colour);
        painter.drawEllipse(ring);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(Qt::white));
        // A dot 7 px wide around the middle: at size 20 it runs from 6.5 to 13.5.
        painter.drawEllipse(QRectF(size / 2.0 - 3.5, size / 2.0 - 3.5, 7.0, 7.0));
    } else {
        painter.setPen(QPen(QColor(_faint_color()), 1.6));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ring);
    }
    // The painter has to let go of the pixmap before it is handed to the caller.
    painter.end();
    return pixmap;
}

QPushButton* _chip(const QString& text) {
    auto* chip = new QPushButton(text);
    chip->setCheckable(true);
    chip->setCursor(Qt::PointingHandCursor);
    // GoalPanel's stylesheet selects on this property; without it the button keeps the ordinary
    // shape.
    chip->setProperty("chip", true);
    return chip;
}

GoalCard::GoalCard(const QString& goal, QWidget* parent) : QFrame(parent), goal(goal) {
    setObjectName(QStringLiteral("goalCard"));
    setCursor(Qt::PointingHandCursor);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(PADDING_PLAIN, PADDING_PLAIN, PADDING_PLAIN, PADDING_PLAIN);
    lay->setSpacing(10);

    auto* head = new QHBoxLayout();
    head->setSpacing(12);
    picture = new QLabel(this);
    picture->setFixedSize(38, 38);
    picture->setAlignment(Qt::AlignCenter);
    head->addWidget(picture, 0, Qt::AlignTop);

    auto* text_col = new QVBoxLayout();
    text_col->setSpacing(2);
    auto* title_row = new QHBoxLayout();
    title_row->setSpacing(8);
    // The goal's id is part of the catalogue key: an id "old" reads "s.goal.old" for the title and
    // "s.goal.old.desc" for the description.
    const std::string key = "s.goal." + goal.toStdString();
    title = new QLabel(_text(key), this);
    pill = new QLabel(QString(), this);
    pill->hide();
    radio = new QLabel(this);
    radio->setFixedSize(20, 20);
    title_row->addWidget(title);
    title_row->addWidget(pill);
    title_row->addStretch(1);
    title_row->addWidget(radio, 0, Qt::AlignTop);
    text_col->addLayout(title_row);
    desc = new theme::WrapLabel(_text(key + ".desc"), this);
    text_col->addWidget(desc);
    head->addLayout(text_col, 1);
    lay->addLayout(head);

    options = new QWidget(this);
    options->setObjectName(QStringLiteral("goalOptions"));
    // Children inherit the card's pointing hand, but a press between the options chooses nothing,
    // so the arrow is set back here.
    options->setCursor(Qt::ArrowCursor);
    options->setStyleSheet(QStringLiteral("QWidget#goalOptions { background: transparent; }"));
    // Left empty here; GoalPanel puts the option widgets into this column after it has made the
    // cards.
    options_col = new QVBoxLayout(options);
    options_col->setContentsMargins(0, 2, 0, 0);
    options_col->setSpacing(8);
    options->hide();
    lay->addWidget(options);

    setStyleSheet(QStringLiteral(
        "QFrame#goalCard { background: transparent; border: 1px solid palette(mid); border-radius: 12px; }"
        "QFrame#goalCard[look=\"hover\"] { background: palette(base); border: 1px solid " BRISORA_ACCENT "; }"
        "QFrame#goalCard[look=\"on\"] { background: palette(base); border: 2px solid " BRISORA_ACCENT "; }"));

    // Must come last, because _restyle touches the labels, the layout and the sheet set above.
    // _look_key is still empty, so this first call styles in full.
    set_selected(false);
}

// _selected is stored before _restyle reads it. The options follow on each call, even when
// _restyle finds the look unchanged and returns early.
void GoalCard::set_selected(bool on) {
    _selected = on;
    options->setVisible(on);
    _restyle();
}

void GoalCard::set_texts(const QString& new_title, const QString& new_desc) {
    // The title stands for the pair, so callers must give a new description together with a new
    // title, as set_values does for the photo and video texts.
    if (title->text() == new_title)
        return;
    title->setText(new_title);
    desc->setText(new_desc);
}

void GoalCard::set_pill(const QString& text) {
    pill->setVisible(!text.isEmpty());
    pill->setText(text);
    _set_sheet(pill, QStringLiteral("background: ") + _accent_soft() +
                         QStringLiteral("; color: palette(text); border-radius: 9px; padding: 1px 8px;"
                                        " font-size: 11px; font-weight: 600;"));
}

void GoalCard::_set_sheet(QWidget* widget, const QString& sheet) {
    if (widget->styleSheet() != sheet)
        widget->setStyleSheet(sheet);
}

void GoalCard::_restyle() {
    const bool on = _selected;
    const bool lit = _selected || _hover;
    const bool dark = theme::is_dark();
    // A refill restyles every card; the look only depends on these three, and re-rendering the
    // picture and re-polishing the card are the costly parts.
    const QString key = QStringLiteral("%1%2%3").arg(int(on)).arg(int(lit)).arg(int(dark));
    if (key == _look_key)
        return;
    _look_key = key;

    // The three frames live in one sheet set once; switching a property and re-polishing the
    // card alone spares Qt from restyling every option widget inside it.
    const char* frame = on ? "on" : _hover ? "hover" : "plain";
    if (property("look").toString() != QLatin1String(frame)) {
        setProperty("look", QLatin1String(frame));
        // Qt does not test property selectors again when a property changes; unpolish and polish
        // make it pick the matching frame rule.
        style()->unpolish(this);
        style()->polish(this);
        // QFrame takes its frame width anew only on a style change.
        QEvent change(QEvent::StyleChange);
        QCoreApplication::sendEvent(this, &change);
        update();
    }
    const int pad = on ? PADDING_CHOSEN : PADDING_PLAIN;
    layout()->setContentsMargins(pad, pad, pad, pad);

    const QString faint = _faint_color();
    _set_sheet(title, QStringLiteral("font-size: 15px; font-weight: 600; background: transparent; color: ") +
                          (lit ? QStringLiteral("palette(text)") : faint) + QStringLiteral(";"));
    _set_sheet(desc, QStringLiteral("color: ") + (lit ? muted_color() : faint) +
                         QStringLiteral("; background: transparent;"));
    picture->setPixmap(svg_pixmap(_goal_icon(goal), 22, lit ? _bright_accent() : QColor(faint)));
    _set_sheet(picture, QStringLiteral("background: ") + (lit ? _accent_soft() : grey_ground()) +
                            QStringLiteral("; border-radius: 9px;"));
    // Takes on, not lit: hovering brightens title and picture but leaves the ring faint and empty.
    radio->setPixmap(_radio_pixmap(on));
}

void GoalCard::enterEvent(QEnterEvent* event) {
    _hover = true;
    // A chosen card looks the same with or without the pointer. _hover is recorded all the same,
    // so a card deselected under the pointer goes straight to the hover look.
    if (!_selected)
        _restyle();
    QFrame::enterEvent(event);
}

void GoalCard::leaveEvent(QEvent* event) {
    _hover = false;
    if (!_selected)
        _restyle();
    QFrame::leaveEvent(event);
}

void GoalCard::mousePressEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    // Both the position and the geometry are in the card's coordinates. Hidden options keep their
    // last geometry, so without the visibility test a press on that area could be swallowed.
    const bool in_options = options->isVisibleTo(this) && options->geometry().contains(pos);
    // Also sent for a card already chosen; GoalPanel::_goal_clicked drops that case. The base call
    // follows, so a slot must not delete the card on the spot.
    if (event->button() == Qt::LeftButton && !in_options)
        emit clicked(goal);
    QFrame::mousePressEvent(event);
}

}  // namespace brisora::ui
