// TIFF through libtiff: the general reader and the 16-bit RGB/RGBA reader.
#include "photo_io_private.h"

namespace brisora::photo_io {

std::optional<Tiff16> _read_tiff16(const std::string&) { return std::nullopt; }

}  // namespace brisora::photo_io
