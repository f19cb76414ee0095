// Screenshot scenes of the crop-and-rotate dialog: a crop with "Custom", straightening with its grid,
// and the proportions list open in the five languages.
// standard library
#include <cmath>

// Qt
#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>

// ours
#include "foundation/i18n.h"
#include "ui/crop_dialog.h"
#include "shots.h"

namespace {

using namespace brisora;

/// A landscape drawn here: sky, hills, a sun and a horizon a little tilted.
Array landscape(int h, int w) {
    Array a(h, w, 3, DType::U8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double horizon = h * 0.58 + (x - w / 2.0) * 0.06 + std::sin(x * 0.02) * h * 0.04;
            const double sun = std::hypot(x - w * 0.72, y - h * 0.28);
            std::uint8_t r, g, b;
            if (sun < h * 0.08) {
                r = 255, g = 226, b = 140;
            } else if (y < horizon) {
                const double t = double(y) / horizon;
                r = std::uint8_t(90 + 120 * t), g = std::uint8_t(150 + 80 * t), b = std::uint8_t(230 - 20 * t);
            } else {
                const double t = (y - horizon) / (h - horizon + 1);
                r = std::uint8_t(60 + 40 * t), g = std::uint8_t(120 - 50 * t), b = std::uint8_t(50 + 10 * t);
            }
            a.at<std::uint8_t>(y, x, 0) = r;
            a.at<std::uint8_t>(y, x, 1) = g;
            a.at<std::uint8_t>(y, x, 2) = b;
        }
    return a;
}

std::unique_ptr<QWidget> make_crop() {
    ui::CropDialog::_last_ratio = "custom";
    ui::CropDialog::_last_custom = {1080, 1350};
    auto d = std::make_unique<ui::CropDialog>(landscape(400, 600), std::pair{6000, 4000}, edits::NONE,
                                              [](int w, int h) { return QStringLiteral("Result: %1 × %2 px").arg(w * 4).arg(h * 4); },
                                              QStringLiteral("IMG_2044.jpg"));
    ui::CropDialog::_last_ratio = "free";
    return d;
}

std::unique_ptr<QWidget> make_straighten() {
    auto d = std::make_unique<ui::CropDialog>(landscape(400, 600), std::pair{6000, 4000}, edits::Edit(0, 3.5),
                                              ui::CropDialog::ResultText{}, QStringLiteral("IMG_2044.jpg"));
    d->_show_grid(true);
    return d;
}

// The dialog with its proportions list dropped down; the list is a popup window of its own, so
// it is laid into the dialog as a child where a grab sees it.
std::unique_ptr<QWidget> crop_list(const char* language) {
    i18n::set_language(language);
    auto d = std::make_unique<ui::CropDialog>(landscape(400, 600), std::pair{6000, 4000}, edits::NONE,
                                              ui::CropDialog::ResultText{}, QStringLiteral("IMG_2044.jpg"));
    i18n::set_language("en");
    return d;
}

void open_list(QWidget* w) {
    auto* d = static_cast<ui::CropDialog*>(w);
    QComboBox* box = d->_ratio_box;
    box->showPopup();
    QCoreApplication::processEvents();
    QWidget* popup = box->view()->window();
    const QPoint at = d->mapFromGlobal(popup->mapToGlobal(QPoint(0, 0)));
    const QSize size = popup->size();
    popup->setParent(d, Qt::Widget);
    popup->setGeometry(QRect(at, size));
    popup->show();
    popup->raise();
}

}  // namespace

BRISORA_SHOT(crop, "crop", make_crop);
BRISORA_SHOT(crop_straighten, "crop_straighten", make_straighten);
BRISORA_SHOT(crop_list_en, "crop_list_en", [] { return crop_list("en"); }, open_list);
BRISORA_SHOT(crop_list_it, "crop_list_it", [] { return crop_list("it"); }, open_list);
BRISORA_SHOT(crop_list_de, "crop_list_de", [] { return crop_list("de"); }, open_list);
BRISORA_SHOT(crop_list_fr, "crop_list_fr", [] { return crop_list("fr"); }, open_list);
BRISORA_SHOT(crop_list_es, "crop_list_es", [] { return crop_list("es"); }, open_list);
