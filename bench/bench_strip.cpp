// brisora_bench strip: adding rows to the thumbnail strip one by one, and painting it with few or many rows.
#include "bench.h"

// standard library
#include <algorithm>
#include <cstdlib>
#include <memory>

// Qt
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>

// ours
#include "ui/thumb_strip.h"
#include "ui/ui.h"

namespace brisora::bench {
namespace {

/// An icon as the window paints it: STRIP_ICON at device pixel ratio 2.
QIcon strip_icon(int i) {
    QPixmap pixmap(ui::STRIP_ICON * 2);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(QColor::fromHsv((i * 37) % 360, 120, 200));
    return QIcon(pixmap);
}

std::unique_ptr<ui::ThumbStrip> filled(int rows, double* add_ms) {
    auto strip = std::make_unique<ui::ThumbStrip>();
    strip->resize(900, strip->height());
    strip->show();
    QApplication::processEvents();
    std::vector<QIcon> icons;
    icons.reserve(rows);
    for (int i = 0; i < rows; ++i) icons.push_back(strip_icon(i));
    const double t0 = now_ms();
    for (int i = 0; i < rows; ++i) {
        auto* item = new QListWidgetItem;
        const QString path = QStringLiteral("/photos/p%1.jpg").arg(i);
        item->setData(Qt::UserRole, path);
        item->setToolTip(path);
        item->setSizeHint(ui::STRIP_ICON + QSize(8, 8));
        item->setIcon(icons[i]);
        strip->addItem(item);
    }
    QApplication::processEvents();  // the layout the additions scheduled
    if (add_ms) *add_ms = now_ms() - t0;
    return strip;
}

/// Best time of one full paint of the strip into an image.
double paint_ms(ui::ThumbStrip* strip, int repeat) {
    QImage target(strip->size(), QImage::Format_ARGB32_Premultiplied);
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const double t0 = now_ms();
        strip->render(&target);
        best = std::min(best, now_ms() - t0);
    }
    return best;
}

int strip_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    if (args.positional.size() != 1) return fail("usage: strip ROWS [--repeat N]", 2);
    const int rows = std::max(1, std::atoi(args.positional[0].c_str()));
    const int repeat = std::max(1, int(args.number_or("repeat", 20)));
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qt_argc = 1;
    char name[] = "brisora_bench";
    char* qt_argv[] = {name, nullptr};
    QApplication app(qt_argc, qt_argv);

    double add_ms = 0;
    auto many = filled(rows, &add_ms);
    auto few = filled(10, nullptr);
    const double many_paint = paint_ms(many.get(), repeat);
    const double few_paint = paint_ms(few.get(), repeat);
    print_json({{"rows", rows},
                {"add_ms", add_ms},
                {"paint_ms", many_paint},
                {"paint_10_ms", few_paint},
                {"paint_ratio", many_paint / few_paint}});
    return 0;
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(strip, "strip", "ROWS [--repeat N]", brisora::bench::strip_command);
