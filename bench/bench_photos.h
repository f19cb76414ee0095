// Generated photos on disk for the commands that add them to the window or the program.
#pragma once

// standard library
#include <filesystem>

// Qt
#include <QStringList>

namespace brisora::bench {

/// `count` copies of one colourful JPEG of width × height in `folder`, made once and kept.
QStringList photos_in(const std::filesystem::path& folder, int count, int width, int height);

}  // namespace brisora::bench
