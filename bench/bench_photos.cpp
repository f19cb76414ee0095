// Generated photos on disk for the commands that add them to the window or the program.
#include "bench_photos.h"

// standard library
#include <cstdio>

// Qt
#include <QColor>
#include <QImage>

namespace brisora::bench {

namespace fs = std::filesystem;

QStringList photos_in(const fs::path& folder, int count, int width, int height) {
    fs::create_directories(folder);
    const fs::path first = folder / "p0000.jpg";
    if (!fs::exists(first)) {
        QImage image(width, height, QImage::Format_RGB888);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixelColor(x, y, QColor::fromHsv((x * 360 / width + y / 4) % 360, 180, 60 + y * 180 / height));
        image.save(QString::fromStdString(first.string()), "JPG", 90);
    }
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%04d.jpg", i);
        const fs::path file = folder / name;
        if (!fs::exists(file)) fs::copy_file(first, file);
        paths << QString::fromStdString(file.string());
    }
    return paths;
}

}  // namespace brisora::bench
