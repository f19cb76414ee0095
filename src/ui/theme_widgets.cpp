// The small shared widgets: wrapping label, status badge, toast notice and on/off switch.
#include "ui/theme.h"

// standard library
#include <algorithm>

// Qt
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QTextDocument>
#include <QTimer>
#include <QVariantAnimation>

// ours
#include "engine/core.h"

namespace brisora::theme {
namespace {

/// Rounds toward minus infinity, so a centred child never drifts right by a half pixel.
int floor_half(int n) { return n >= 0 ? n / 2 : -((-n + 1) / 2); }

QWidget* require_parent(QWidget* parent) {
    if (!parent) throw ValueError("a toast needs a parent widget");
    return parent;
}

}  // namespace

// ---- WrapLabel ------------------------------------------------------------

WrapLabel::WrapLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setWordWrap(true);
}

void WrapLabel::setText(const QString& text) {
    QLabel::setText(text);
    _fit_height();
}

void WrapLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _fit_height();
}

void WrapLabel::_fit_height() {
    // A layout asks for the height at the preferred (one-line) width only; pin what this width needs.
    if (width() <= 0) return;
    int need = 0;
    if (textFormat() == Qt::RichText || (textFormat() == Qt::AutoText && Qt::mightBeRichText(text()))) {
        // Markup is laid out by a text document: font metrics would count the tags as letters
        // and miss every <br>, leaving the lines after it cut off.
        need = heightForWidth(width());
    } else {
        const QMargins m = contentsMargins();
        const int extra_w = m.left() + m.right() + 2 * margin();
        const int extra_h = m.top() + m.bottom() + 2 * margin();
        const QRect r = fontMetrics().boundingRect(QRect(0, 0, std::max(1, width() - extra_w), 1000000),
                                                   int(Qt::TextWordWrap | alignment()), text());
        need = r.height() + extra_h;
    }
    if (need > 0 && need != minimumHeight()) setMinimumHeight(need);
}

// ---- Badge ----------------------------------------------------------------

Badge::Badge(const QString& text, const QString& level, QWidget* parent) : QLabel(text, parent) {
    setAlignment(Qt::AlignCenter);
    setFixedHeight(22);
    set_level(level);
}

void Badge::set_level(const QString& level) {
    const QString colour = badge_color(level);
    setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 11px; padding: 0 10px; font-weight: 600;")
                      .arg(colour));
}

// ---- Toast ----------------------------------------------------------------

Toast::Toast(QWidget* parent, const QString& title, const QString& content, const QString& level, int duration_ms)
    : QFrame(require_parent(parent)) {
    const auto [background, text] = status_colors(level);
    setStyleSheet(QStringLiteral("QFrame { background: %1; border-radius: 8px; } QLabel { color: %2; background: transparent; }")
                      .arg(background, text));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    // Titles and contents can carry outside text (file names, server replies): never markup.
    QString html = QStringLiteral("<b>") + title.toHtmlEscaped() + QStringLiteral("</b>");
    if (!content.isEmpty()) html += QStringLiteral(" &nbsp; ") + content.toHtmlEscaped();
    auto* label = new QLabel(this);
    label->setTextFormat(Qt::RichText);
    label->setText(html);
    label->setWordWrap(true);
    layout->addWidget(label);

    adjustSize();
    _reposition();
    show();
    raise();
    QTimer::singleShot(duration_ms, this, &QObject::deleteLater);
}

void Toast::_reposition() {
    // Once, at construction: a toast keeps its place if the parent is resized later.
    const int parent_w = parentWidget()->width();
    setFixedWidth(std::clamp(parent_w - 48, 0, 420));
    adjustSize();
    // adjustSize measures the wrapped label at the size hint's width, not at the fixed one.
    if (layout()->hasHeightForWidth()) resize(width(), layout()->totalHeightForWidth(width()));
    move(floor_half(parent_w - width()), 16);
}

Toast* show_toast(QWidget* parent, const QString& title, const QString& content, const QString& level, int duration_ms) {
    return new Toast(parent, title, content, level, duration_ms);
}

// ---- Switch ---------------------------------------------------------------

Switch::Switch(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    setCursor(Qt::PointingHandCursor);
    // Tab only: a click must not leave a focus ring behind.
    setFocusPolicy(Qt::TabFocus);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    _pos = 0.0;
    _anim = new QVariantAnimation(this);
    _anim->setDuration(SLIDE_MS);
    connect(_anim, &QVariantAnimation::valueChanged, this, &Switch::_on_anim);
    connect(this, &QCheckBox::toggled, this, &Switch::_animate);
}

void Switch::setChecked(bool on) {
    QCheckBox::setChecked(on);
    // A change with the signals blocked, or while hidden, shows at once; a started slide runs on.
    if (_anim->state() != QAbstractAnimation::Running) _pos = isChecked() ? 1.0 : 0.0;
}

bool Switch::hasHeightForWidth() const { return true; }

int Switch::heightForWidth(int width) const {
    return std::max(TRACK_H + 4, _text_rect(width).height() + 4);
}

QSize Switch::sizeHint() const {
    const int w = TRACK_W + GAP + fontMetrics().horizontalAdvance(text()) + 2;
    return {w, heightForWidth(w)};
}

QSize Switch::minimumSizeHint() const {
    const int w = std::min(sizeHint().width(), TRACK_W + GAP + fontMetrics().horizontalAdvance(QStringLiteral("MMMMMMMM")));
    return {w, heightForWidth(w)};
}

bool Switch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool enabled = isEnabled();

    // Centre the track on the first line of text, never closer than 2 px to the top.
    const int text_h = _text_rect(width()).height();
    const double top = std::max(0.0, (std::min(text_h, fontMetrics().height()) - TRACK_H) / 2.0) + 2.0;
    const QRectF track(0.5, top + 0.5, TRACK_W - 1, TRACK_H - 1);
    const double radius = track.height() / 2.0;

    QColor on = pal.color(QPalette::Highlight);
    QColor off_border = pal.color(QPalette::Mid);
    if (!enabled) {
        on.setAlpha(110);
        off_border.setAlpha(110);
    }
    QColor fill = on;
    fill.setAlphaF(float(on.alphaF() * _pos));
    p.setPen(QPen(_pos < 0.5 ? off_border : on, 1.0));
    p.setBrush(fill);
    p.drawRoundedRect(track, radius, radius);

    const double d = TRACK_H - 8;
    const double x = track.left() + 4 + _pos * (track.width() - 8 - d);
    const double y = track.top() + 4;
    QColor knob = _pos >= 0.5 ? QColor(Qt::white) : pal.color(QPalette::Text);
    if (!enabled) knob = pal.color(QPalette::Mid);
    p.setPen(Qt::NoPen);
    p.setBrush(knob);
    p.drawEllipse(QRectF(x, y, d, d));

    if (hasFocus()) {
        QColor ring = pal.color(QPalette::Highlight);
        ring.setAlpha(140);
        p.setPen(QPen(ring, 1.0));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-2.5, -2.5, 2.5, 2.5), radius + 2.5, radius + 2.5);
    }

    p.setPen(pal.color(enabled ? QPalette::WindowText : QPalette::Mid));
    p.drawText(QRect(TRACK_W + GAP, 2, _text_width(width()), height() - 2),
               int(Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop), text());
}

void Switch::_on_anim(const QVariant& value) {
    _pos = value.toDouble();
    update();
}

void Switch::_animate(bool on) {
    _anim->stop();
    if (!isVisible()) {
        // Hidden switches never slide: the first paint shows the end already.
        _pos = on ? 1.0 : 0.0;
        return;
    }
    _anim->setStartValue(_pos);
    _anim->setEndValue(on ? 1.0 : 0.0);
    _anim->start();
}

int Switch::_text_width(int width) const { return std::max(1, width - TRACK_W - GAP); }

QRect Switch::_text_rect(int width) const {
    return fontMetrics().boundingRect(0, 0, _text_width(width), 10000, int(Qt::TextWordWrap), text());
}

}  // namespace brisora::theme
