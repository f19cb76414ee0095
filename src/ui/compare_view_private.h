// What the compare view's source files share and nobody else needs.
#pragma once

// Qt
#include <QColor>
#include <QImage>
#include <QString>

// ours
#include "ui/compare_view.h"

namespace brisora::ui {

/// Side of a result block in source pixels; the window cuts and reads back blocks on the same grid.
inline constexpr int BLOCK_SIDE = 576;

/// The block's image at the resolution of the result file (res within 1e-9 of `scale`), or null.
const QImage* full_level(const LevelMap& levels, double scale);

/// The zoom tag's text: the percentage to the nearest whole number, halves to even, and "%".
QString zoom_tag_text(double percent);

/// The accent of the colour scheme in force, asked afresh at each call.
QColor accent_colour();

}  // namespace brisora::ui
