// Huge-page advice through madvise (transparent huge pages in "madvise" mode need it).
#include "platform/pages.h"

// standard library
#include <sys/mman.h>

namespace brisora::platform {

void advise_huge_pages(void* p, std::size_t bytes) {
    // An error (no THP in this kernel) leaves ordinary pages, which work the same.
    (void)madvise(p, bytes, MADV_HUGEPAGE);
}

}  // namespace brisora::platform
