// Asking the system to read a file into its cache ahead of the decode that will need it.
#pragma once

// standard library
#include <string>

namespace brisora::platform {

/// Starts reading the whole file into the page cache in the background and returns at once.
/// Best effort: a file that cannot be opened, or a system without the hint, does nothing.
void read_ahead(const std::string& path);

}  // namespace brisora::platform
