// Benchmark of the old-photo restoration: one photo restored twice (time, memory, same bytes),
// and with the clean photo and the drawn marks beside it, how much of the scratches went.
#include "bench.h"

// standard library
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

// ours
#include "engine/core.h"
#include "engine/restore.h"
#include "engine/session.h"
#include "photo/photo_io.h"

namespace brisora::bench {
namespace {

/// A photo-like grey picture with a white scratch every 97 columns, for sizes without a file.
Array synthetic(int width, int height) {
    Array a = Array::uninit(height, width, 3, DType::F32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Columns 0, 97, 194 and so on are pure white. The rest stay between 0.3 and just
            // under 0.6, so a scratch always stands out: x = 1, y = 0 gives 0.3 + 0.3 * 7 / 101,
            // about 0.32.
            const float v = x % 97 == 0 ? 1.0f : 0.3f + 0.3f * float((x * 7 + y * 13) % 101) / 101.0f;
            for (int c = 0; c < 3; ++c) a.at<float>(y, x, c) = v;
        }
    return a;
}

/// How the restored picture compares with the clean photo, over the drawn marks and elsewhere.
nlohmann::json scratch_score(const Array& scratched, const Array& restored, const Array& clean, const Array& marks) {
    // The loops below index all the pictures with the restored one's coordinates, so a smaller
    // clean photo or marks picture would be read out of bounds. For the marks, height and width
    // suffice because only channel 0 is read.
    if (!clean.same_shape(restored) || marks.height() != restored.height() || marks.width() != restored.width())
        throw ValueError("the clean photo and the marks must have the photo's size");
    const int h = restored.height(), w = restored.width();
    // Pixels within 4 of a mark: the mask's widening and the detector's blur change them too.
    auto near_mark = [&](int y, int x) {
        // The window is a 9x9 square cut off at the picture's border. With a single mark at x =
        // 10, a pixel at x = 14 in the same row is near and one at x = 15 is not.
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx) {
                const int yy = y + dy, xx = x + dx;
                if (yy >= 0 && yy < h && xx >= 0 && xx < w && marks.at<float>(yy, xx, 0) > 0.5f) return true;
            }
        return false;
    };
    auto error = [](const Array& a, const Array& b, int y, int x) {
        float e = 0;
        // The largest channel difference counts, so a wrong tint in one channel isn't averaged
        // away by two good ones.
        for (int c = 0; c < 3; ++c) e = std::max(e, std::fabs(a.at<float>(y, x, c) - b.at<float>(y, x, c)));
        return e;
    };
    // Each pixel falls into exactly one of marked, near or far; visible is the part of marked
    // where the scratch really altered the photo.
    long marked = 0, fixed = 0, visible = 0, visible_fixed = 0, far = 0, far_changed = 0, near = 0, near_changed = 0;
    double marked_before = 0, marked_after = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The three floats of the pixel are compared byte for byte, so even the smallest
            // change counts. This relies on both pictures holding interleaved float channels.
            const bool changed = std::memcmp(&restored.at<float>(y, x), &scratched.at<float>(y, x), 3 * sizeof(float));
            if (marks.at<float>(y, x, 0) > 0.5f) {
                const float before = error(scratched, clean, y, x), after = error(restored, clean, y, x);
                ++marked;
                fixed += after < 0.1f;
                marked_before += before;
                marked_after += after;
                // A mark may cover a spot that was nearly as bright as the scratch, and it would
                // count as fixed without any repair. A pixel going from 0.4 to 0.05 raises both
                // pairs of counters; one staying at 0.03 raises only marked and fixed.
                if (before >= 0.1f) {
                    ++visible;
                    visible_fixed += after < 0.1f;
                }
            } else if (near_mark(y, x)) {
                ++near;
                near_changed += changed;
            } else {
                ++far;
                far_changed += changed != 0;
            }
        }
    // An empty group gives 0 instead of a division by zero, so a share of 0 can also mean that
    // there were no such pixels.
    auto share = [](long a, long b) { return b ? double(a) / double(b) : 0.0; };
    return {{"scratch_pixels", marked},
            {"scratch_fixed", share(fixed, marked)},
            {"visible_scratch_pixels", visible},
            {"visible_scratch_fixed", share(visible_fixed, visible)},
            {"scratch_mean_error_before", marked ? marked_before / double(marked) : 0.0},
            {"scratch_mean_error_after", marked ? marked_after / double(marked) : 0.0},
            {"near_changed", share(near_changed, near)},
            {"far_changed", share(far_changed, far)}};
}

int restore_command(int argc, char** argv) {
    // These three take no value; listing them keeps "--scratches photo.jpg out" from swallowing
    // the file name.
    const Args args = parse_args(argc, argv, {"scratches", "colorize", "once"});
    const bool synthetic_size = args.option("size").has_value();
    // With --size the picture is generated and nothing is saved, so no positional argument is
    // accepted; otherwise both FILE and OUTDIR are needed.
    if (args.positional.size() != (synthetic_size ? 0u : 2u))
        return fail("usage: restore FILE OUTDIR [--scratches] [--colorize] [--strength S] [--engine E] "
                    "[--clean FILE --marks FILE] | restore --size WxH [...]",
                    2);
    try {
        pipeline::EnhanceSettings settings;
        settings.scratches = args.flag("scratches");
        settings.colorize = args.flag("colorize");
        settings.scratch_strength = args.option_or("strength", "normal");
        // A call that names neither kind of work falls back to scratch removal, so there is
        // something to time.
        if (!settings.restoring()) settings.scratches = true;
        const std::string engine = args.option_or("engine", session::ENGINE_CPU);
        if (auto dir = args.option("models")) models::set_models_dir(*dir);

        photo_io::Photo photo;
        if (synthetic_size) {
            int width = 0, height = 0;
            // The optional returned by option() is a temporary, but it lives until the whole
            // condition has been evaluated, so the pointer stays valid for sscanf. A bare --size
            // holds an empty string and ends in the error below.
            if (std::sscanf(args.option("size")->c_str(), "%dx%d", &width, &height) != 2 || width <= 0 ||
                height <= 0)
                return fail("--size takes WxH", 2);
            photo.rgb = synthetic(width, height);
        } else {
            photo = photo_io::load_photo(args.positional[0]);
        }
        // Loading or generating the picture is finished by now, so first_ms covers the restoration
        // alone.
        const double t0 = now_ms();
        auto [first, engine_left] = restore::restore(photo.rgb, settings, engine);
        const double t1 = now_ms();
        // --once: a single run where only the result counts (the evaluation of many cases).
        const bool once = args.flag("once");
        // The second run starts with the engine that the first one returned, not the one asked
        // for, so if the two differ the comparison is still made from that engine onwards. With
        // --once the first result stands in for the second.
        Array second = once ? first : restore::restore(photo.rgb, settings, engine_left).first;
        const double t2 = now_ms();
        // The shape is checked first because memcmp reads the first picture's byte count from
        // both.
        const bool same = first.same_shape(second) && std::memcmp(first.bytes(), second.bytes(), first.byte_size()) == 0;
        nlohmann::json out = {{"width", photo.rgb.width()},
                              {"height", photo.rgb.height()},
                              {"scratches", settings.scratches},
                              {"colorize", settings.colorize},
                              {"strength", settings.scratch_strength},
                              {"engine", engine_left},
                              {"first_ms", t1 - t0},
                              {"second_ms", once ? nlohmann::json() : nlohmann::json(t2 - t1)},
                              {"deterministic", once ? nlohmann::json() : nlohmann::json(same)},
                              {"peak_rss_mb", double(peak_rss_bytes()) / (1 << 20)}};
        if (!synthetic_size) {
            const std::filesystem::path target = std::filesystem::path(args.positional[1]) / "restored.png";
            photo_io::save_photo(first, photo, target.string(), "png");
            out["output"] = target.string();
            // The score needs three pictures besides the result: the damaged input, the clean
            // photo and the marks. --marks without --clean has no effect, and a --size run never
            // gets here.
            if (auto clean = args.option("clean")) {
                const auto marks = args.option("marks");
                if (!marks) return fail("--clean needs --marks", 2);
                out["score"] = scratch_score(photo.rgb, first, photo_io::load_photo(*clean).rgb,
                                             photo_io::load_photo(*marks).rgb);
            }
        }
        print_json(out);
        // The exit code is 1 when the two runs differ in any byte, after the JSON has been printed
        // with deterministic set to false. With --once the result is compared with itself, so the
        // code is 0 and both second_ms and deterministic are null.
        return same ? 0 : 1;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

BRISORA_BENCH_COMMAND(restore, "restore",
                      "FILE OUTDIR [--scratches] [--colorize] [--strength gentle|normal|strong] [--engine cpu|gpu] "
                      "[--models DIR] [--clean FILE --marks FILE] [--once] | --size WxH  (old-photo restoration, run "
                      "twice unless --once)",
                      restore_command);

}  // namespace brisora::bench
