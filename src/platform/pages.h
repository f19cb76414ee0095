// Advice to the system on how to back large buffers with memory pages.
#pragma once

// standard library
#include <cstddef>

namespace brisora::platform {

/// The alignment and granule of huge pages: buffers meant for them start and end on it.
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t(2) << 20;

/// Asks for huge pages behind [p, p + bytes), both multiples of HUGE_PAGE_BYTES, so that a
/// picture costs one page fault per 2 MB on first touch and fewer TLB misses. Advice only:
/// nothing fails when the system declines. Thread-safe.
void advise_huge_pages(void* p, std::size_t bytes);

}  // namespace brisora::platform
