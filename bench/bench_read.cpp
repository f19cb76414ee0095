// brisora_bench read: decodes photo files and reports what the reader found, with the time taken.
#include "bench.h"

// standard library
#include <algorithm>
#include <limits>
#include <spawn.h>
#include <sys/wait.h>

// ours
#include "photo/photo_io.h"

extern char** environ;

namespace brisora::bench {
namespace {

/// Milliseconds of one `djpeg -outfile /dev/null FILE`, or a negative number when it did not run.
double time_djpeg(const std::string& path) {
    const char* argv[] = {"djpeg", "-outfile", "/dev/null", path.c_str(), nullptr};
    const double start = now_ms();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return now_ms() - start;
}

int read_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv, {"djpeg"});
    if (args.positional.empty()) return fail("usage: read [--repeat N] [--djpeg] FILE...", 2);
    const int repeat = std::max(1, int(args.number_or("repeat", 1)));
    const bool djpeg = args.flag("djpeg");
    int status = 0;
    for (const std::string& path : args.positional) {
        try {
            // The best of the runs: the machine's other work only ever adds time. With --djpeg
            // the runs alternate with libjpeg-turbo's own decoder on the same file.
            double best = std::numeric_limits<double>::max(), best_djpeg = best;
            photo_io::Photo photo;
            for (int i = 0; i < repeat; ++i) {
                if (djpeg) best_djpeg = std::min(best_djpeg, time_djpeg(path));
                const double start = now_ms();
                photo = photo_io::load_photo(path);
                best = std::min(best, now_ms() - start);
            }
            nlohmann::json line = {{"path", path},
                                   {"format", photo.source_format},
                                   {"width", photo.size().first},
                                   {"height", photo.size().second},
                                   {"bits", photo.bits},
                                   {"grayscale", photo.grayscale},
                                   {"alpha", photo.alpha.has_value()},
                                   {"orientation", photo.exif ? photo.exif->orientation().value_or(1) : 1},
                                   {"exif_entries", photo.exif ? photo.exif->entry_count() : 0},
                                   {"icc_bytes", photo.icc ? photo.icc->size() : 0},
                                   {"ms", best}};
            if (djpeg && best_djpeg > 0) {
                line["djpeg_ms"] = best_djpeg;
                line["ratio"] = best / best_djpeg;
            }
            print_json(line);
        } catch (const std::exception& e) {
            print_json({{"path", path}, {"error", e.what()}});
            status = 1;
        }
    }
    return status;
}

BRISORA_BENCH_COMMAND(read, "read", "[--repeat N] [--djpeg] FILE...  (decode each photo; JSON line per file)",
                      read_command);

}  // namespace
}  // namespace brisora::bench
