// Saves a noisy picture under a file-size limit (a full disk stand-in) and prints the outcome.
// usage: helper_save_limited LIMIT_BYTES PATH FORMAT  →  "ok" or "error <errno> <message>"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>

#include "photo/photo_io.h"

int main(int argc, char** argv) {
    using namespace brisora;
    if (argc != 4) return 2;
    // Past the limit write() must fail with EFBIG instead of the process being killed.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = rlim_t(std::strtoull(argv[1], nullptr, 10));
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 3;

    Array rgb(256, 384, 3, DType::U8);
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < rgb.value_count(); ++i) rgb.data<std::uint8_t>()[i] = std::uint8_t(rng());
    photo_io::Photo photo;
    photo.path = "noise.png";
    photo.rgb = rgb;
    try {
        photo_io::save_photo(rgb, photo, argv[2], argv[3]);
        std::printf("ok\n");
    } catch (const IoError& e) {
        std::printf("error %d %s\n", e.errno_value, e.what());
    }
    return 0;
}
