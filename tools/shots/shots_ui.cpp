// Screenshot scenes of the interface helpers: the line drawings, eliding labels and a section label.
// Qt
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

// ours
#include "ui/ui.h"
#include "shots.h"

namespace {

using namespace brisora;

// Takes over a layout made without a parent: setLayout gives it and the widgets in it to the new
// widget, so the scenes' plain new calls need no delete once they pass through here.
std::unique_ptr<QWidget> framed(QLayout* layout) {
    auto w = std::make_unique<QWidget>();
    w->setAutoFillBackground(true);
    w->setLayout(layout);
    layout->setContentsMargins(16, 16, 16, 16);
    return w;
}

/// Each drawing at the size, colour and stroke its users draw it with.
std::unique_ptr<QWidget> make_drawings() {
    // The key serves twice, to look up the drawing and as the caption under it.
    struct Use {
        const char* key;
        int size;
        QColor colour;
        double stroke;
        bool dark_ground;  // the done mark is white on the accent
    };
    const QColor text = qApp->palette().color(QPalette::Text);
    // Table order is column order, so a new row here adds a column on the right.
    const Use uses[] = {
        {"sharp", 22, ui::_bright_accent(), 1.8, false}, {"big", 22, ui::_bright_accent(), 1.8, false},
        {"old", 22, ui::_bright_accent(), 1.8, false},   {"photo", 56, ui::_bright_accent(), 1.6, false},
        {"done", 24, Qt::white, 2.6, true},              {"menu", 22, text, 3.0, false},
    };
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(24);
    int col = 0;
    for (const Use& use : uses) {
        auto* picture = new QLabel;
        picture->setPixmap(ui::svg_pixmap(ui::_goal_icon(QString::fromLatin1(use.key)), use.size, use.colour, use.stroke));
        picture->setAlignment(Qt::AlignCenter);
        // At 64 x 64 the 32 px radius below is half the side, which turns the accent ground into a
        // circle. Centring in the cell keeps the label from stretching with a wide column and
        // losing that shape.
        picture->setMinimumSize(64, 64);
        if (use.dark_ground)
            picture->setStyleSheet(QStringLiteral("background: %1; border-radius: 32px;").arg(ui::accent().name()));
        grid->addWidget(picture, 0, col, Qt::AlignCenter);
        // The column advances only here, after picture and caption have both used it.
        grid->addWidget(new QLabel(QString::fromLatin1(use.key)), 1, col++, Qt::AlignHCenter);
    }
    return framed(grid);
}

std::unique_ptr<QWidget> make_labels() {
    auto* col = new QVBoxLayout;
    col->setSpacing(10);
    col->addWidget(ui::_section_label(QStringLiteral("Section heading")));
    col->addWidget(new ui::ElideLabel(
        QStringLiteral("IMG_20260101_holiday_at_the_sea_with_everyone_who_came_along_final_version.jpg")));
    col->addWidget(new ui::ElideLabel(QStringLiteral("short.jpg")));
    auto* muted = new ui::ElideLabel(QStringLiteral("/home/someone/Pictures/2026/a/very/long/folder/name/DSC_0042.tif"));
    col->addWidget(ui::_muted(muted));
    auto* wrapped = new QLabel(ui::short_folder(QStringLiteral("/home/someone/Pictures/2026/a/long/folder/for/results")));
    // A plain QLabel does not elide, so a long text needs wrapping to continue on a further line.
    wrapped->setWordWrap(true);
    col->addWidget(wrapped);
    auto shot = framed(col);
    // Less the two 16 px margins, 288 px remain for each label, the width the long names have to
    // cope with.
    shot->setFixedWidth(320);
    return shot;
}

}  // namespace

BRISORA_SHOT(ui_drawings, "ui_drawings", make_drawings);
BRISORA_SHOT(ui_labels, "ui_labels", make_labels);
