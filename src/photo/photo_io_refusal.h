// Why the readers refused a file, where they know more than their message: the user is told.
#pragma once

// standard library
#include <cstdint>
#include <string>

// ours
#include "engine/core.h"

namespace brisora::photo_io {

/// A file refused for what it holds rather than for a fault of the disk or of its data.
class Refused : public IoError {
public:
    enum class Why : std::uint8_t {
        NotAPhoto,  ///< no reader knows the data, or the reader does not take its layout
        TooLarge,   ///< more pixels than a decode may take
    };
    Refused(const std::string& message, Why why) : IoError(message), why(why) {}
    Why why;
};

}  // namespace brisora::photo_io
