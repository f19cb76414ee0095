// Renders an SVG file to a square PNG: brisora_render_svg IN.svg OUT.png SIZE (the program icon).
#include <cstdio>
#include <cstdlib>

// Qt
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: brisora_render_svg IN.svg OUT.png SIZE\n");
        return 2;
    }
    // Qt picks its platform while the application object is built, so this comes first. A value
    // the caller set is kept.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    const int size = std::atoi(argv[3]);
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    // atoi gives 0 for text that is not a number, so "abc" is turned down here too.
    if (!renderer.isValid() || size <= 0) {
        std::fprintf(stderr, "brisora_render_svg: cannot render \"%s\" at %s px\n", argv[1], argv[3]);
        return 1;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the drawing may leave some uncovered.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    // Ends the drawing on the image before it is saved.
    painter.end();
    if (!image.save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "brisora_render_svg: cannot write \"%s\"\n", argv[2]);
        return 1;
    }
    return 0;
}
