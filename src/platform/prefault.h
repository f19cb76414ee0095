// Mapping the pages of a fresh buffer ahead of its first writes.
#pragma once

// standard library
#include <cstddef>

namespace brisora::platform {

/// Size of the pages that prefault_writable can map at once; pieces aligned to it map best.
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t(2) << 20;

/// Asks the kernel to back [data, data + size) with huge pages where it can. Call once for a
/// whole buffer before prefaulting its pieces (each call on a part splits the mapping).
void advise_huge_pages(void* data, std::size_t size);

/// Asks the kernel to map the whole pages inside [data, data + size) writable now, without
/// changing their contents. Best effort: does nothing where the system cannot. Safe while
/// other threads write to the same memory. On virtual machines a fault per page on first
/// write costs more than decoding a photo; mapping them in bulk costs a fraction.
void prefault_writable(void* data, std::size_t size);

}  // namespace brisora::platform
