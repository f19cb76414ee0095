// What the compare view's source files share and nobody else needs.
#pragma once

// Qt
#include <QImage>
#include <QString>

// ours
#include "ui/compare_view.h"

namespace brisora::ui {

/// The block's image at the resolution of the result file (res within 1e-9 of `scale`), or null.
const QImage* full_level(const LevelMap& levels, double scale);

/// The zoom tag's text: the percentage to the nearest whole number, halves to even, and "%".
QString zoom_tag_text(double percent);

}  // namespace brisora::ui
