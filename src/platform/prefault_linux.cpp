// Prefaulting through madvise: MADV_HUGEPAGE and MADV_POPULATE_WRITE (Linux 5.14 and later).
#include "platform/prefault.h"

// standard library
#include <cstdint>
#include <sys/mman.h>
#include <utility>
#include <unistd.h>

namespace brisora::platform {

namespace {

/// The whole pages of `align` bytes inside the range, as [begin, end); empty when none.
std::pair<std::uintptr_t, std::uintptr_t> inner(void* data, std::size_t size, std::uintptr_t align) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + align - 1) / align * align;
    const std::uintptr_t end = (start + size) / align * align;
    return {begin, end > begin ? end : begin};
}

}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
    const auto [begin, end] = inner(data, size, HUGE_PAGE_BYTES);
    // A virtual machine with shadow page tables then takes one exit per 2 MB instead of per 4 KB.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void prefault_writable(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    static const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const auto [begin, end] = inner(data, size, page);
    // Older kernels answer EINVAL; the pages then fault in one by one on first write.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace brisora::platform
