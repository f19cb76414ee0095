// The start view: the drop card (picture, title, sub line, pick button, privacy line) over the goals.
#include "ui/start_view.h"

// Qt
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

// ours
#include "foundation/i18n.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace brisora::ui {

namespace {

QString tr_q(const std::string& key) { return QString::fromStdString(i18n::tr(key)); }

}  // namespace

// Stacks the drop card above a row with one example per goal. Only the card's colours change
// later, through `set_drag_over`; the pick button just passes its click on as `addRequested`.
StartView::StartView(QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);

    card = new QFrame(this);
    card->setObjectName(QStringLiteral("dropCard"));
    // Works together with the 1:10:1 stretch in `holder`: with 600 px to share, the card gets
    // about 500. From about 768 px on it stays at 640 and the side stretches take the rest, which
    // keeps it centred.
    card->setMaximumWidth(640);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(32, 40, 32, 36);
    col->setSpacing(12);

    auto* picture = new QLabel(card);
    picture->setPixmap(svg_pixmap(_goal_icon(QStringLiteral("photo")), 56, _bright_accent(), 1.6));
    picture->setAlignment(Qt::AlignCenter);
    col->addWidget(picture);

    auto* title = new QLabel(tr_q("s.start.title"), card);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    title->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: 600;"));
    col->addWidget(title);

    auto* sub = new QLabel(tr_q("s.start.sub"), card);
    sub->setAlignment(Qt::AlignCenter);
    sub->setWordWrap(true);
    col->addWidget(sub);

    pick_btn = theme::make_primary(new QPushButton(tr_q("s.start.pick"), card));
    pick_btn->setMinimumHeight(40);
    pick_btn->setCursor(Qt::PointingHandCursor);
    connect(pick_btn, &QPushButton::clicked, this, &StartView::addRequested);
    // The alignment keeps the button at its own width; without it the layout would stretch it
    // across the card.
    col->addWidget(pick_btn, 0, Qt::AlignCenter);

    auto* private_line = _muted(new QLabel(tr_q("s.start.private"), card));
    private_line->setAlignment(Qt::AlignCenter);
    col->addWidget(private_line);

    auto* holder = new QHBoxLayout;
    holder->addStretch(1);
    holder->addWidget(card, 10);
    holder->addStretch(1);

    auto* examples = new QHBoxLayout;
    examples->setSpacing(20);
    examples->addStretch(1);
    // One id selects the icon, the name and the example text, so a new entry in `GOALS` needs all
    // three.
    for (const char* goal : GOALS) {
        const std::string id = goal;
        auto* box = new QHBoxLayout;
        box->setSpacing(10);
        auto* mark = new QLabel(this);
        mark->setPixmap(svg_pixmap(_goal_icon(QString::fromLatin1(goal)), 22, _bright_accent()));
        box->addWidget(mark, 0, Qt::AlignTop);
        auto* text = new theme::WrapLabel(QStringLiteral("<b>") + tr_q("s.goal." + id) + QStringLiteral("</b><br>") +
                                              tr_q("s.ex." + id),
                                          this);
        // Because the label is always read as markup, a literal "<" or "&" in either translation
        // has to be escaped.
        text->setTextFormat(Qt::RichText);
        text->setMinimumWidth(170);
        text->setMaximumWidth(230);
        box->addWidget(text, 0, Qt::AlignTop);
        examples->addLayout(box);
    }
    examples->addStretch(1);

    // Equal stretches here and at the end centre the card and the examples vertically as one
    // block.
    outer->addStretch(1);
    outer->addLayout(holder);
    outer->addSpacing(28);
    outer->addLayout(examples);
    outer->addStretch(1);

    // Gives the card its first style sheet; until this runs it has no dashed border or ground.
    set_drag_over(false);
}

// Replaces the card's whole style sheet on each call, so nothing of the previous state remains.
// The border is 2px in both states, which keeps the contents from shifting when a drag enters or
// leaves.
void StartView::set_drag_over(bool over) {
    // palette(accent) arrived in Qt 6.6; this palette gives Highlight the same green.
    const QString border = over ? QStringLiteral("palette(highlight)") : QStringLiteral("palette(mid)");
    const QString ground = over ? _accent_soft() : QStringLiteral("palette(base)");
    card->setStyleSheet(QStringLiteral("QFrame#dropCard { border: 2px dashed ") + border +
                        QStringLiteral("; border-radius: 16px; background: ") + ground + QStringLiteral("; }"));
}

}  // namespace brisora::ui
