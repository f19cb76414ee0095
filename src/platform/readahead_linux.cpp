// Read-ahead through posix_fadvise: the kernel queues the reads and the call returns.
#include "platform/readahead.h"

// system
#include <fcntl.h>
#include <unistd.h>

namespace brisora::platform {

void read_ahead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    ::close(fd);
}

}  // namespace brisora::platform
