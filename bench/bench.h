// The frame of brisora_bench: subcommands register themselves; each prints JSON, one object per line.
#pragma once

// standard library
#include <map>
#include <optional>
#include <string>
#include <vector>

// third-party
#include <nlohmann/json.hpp>

// ours
#include "engine/pipeline.h"

namespace brisora::bench {

/// Positional arguments and "--name value" / "--flag" options, in the order given.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // a bare flag maps to ""

    bool flag(const std::string& name) const { return options.count(name) > 0; }
    std::optional<std::string> option(const std::string& name) const;
    std::string option_or(const std::string& name, const std::string& fallback) const;
    double number_or(const std::string& name, double fallback) const;
};

/// Parses argv after the subcommand. Options listed in `flags` take no value.
Args parse_args(int argc, char** argv, const std::vector<std::string>& flags = {});

using Handler = int (*)(int argc, char** argv);

struct Command {
    const char* name;
    const char* usage;  // one line, after the subcommand's name
    Handler run;
};

/// Called from a static initialiser of each bench_*.cpp.
bool register_command(const Command& command);

/// Milliseconds on a monotonic clock.
double now_ms();
/// Peak resident memory of this process, in bytes.
long long peak_rss_bytes();
/// Prints one JSON object on its own line and flushes.
void print_json(const nlohmann::json& object);
/// Prints {"error": text} and returns 1 (or 2 for usage).
int fail(const std::string& text, int code = 1);

/// `--int8 on|off` (off when not given): whether the processor's sessions load the enlargers'
/// 8-bit copies. False, after printing the usage error, for another value.
bool apply_int8_option(const Args& args);
/// --kernels auto|ort|own|own-avx2: the processor's kernels for the fast enlargers (ours, ours in
/// their AVX2 variant, or ONNX Runtime's).
bool apply_kernels_option(const Args& args);

/// The photo job options shared by the commands that enhance (`--denoise`, `--scale`, `--quality`,
/// `--sharpen`, `--natural`, `--scratches`, `--colorize`, `--strength`); none when `--scale` is out
/// of range, after printing the usage error.
inline std::optional<pipeline::EnhanceSettings> photo_settings(const Args& args) {
    pipeline::EnhanceSettings settings;
    settings.denoise = args.number_or("denoise", settings.denoise);
    settings.scale = int(args.number_or("scale", settings.scale));
    settings.quality = args.option_or("quality", settings.quality);
    settings.sharpen = args.flag("sharpen");
    settings.natural = args.flag("natural");
    settings.scratches = args.flag("scratches");
    settings.colorize = args.flag("colorize");
    settings.scratch_strength = args.option_or("strength", settings.scratch_strength);
    if (settings.scale < 1 || settings.scale > 8) {
        fail("--scale must be 1, 2 or 4", 2);
        return std::nullopt;
    }
    return settings;
}

}  // namespace brisora::bench

#define BRISORA_BENCH_COMMAND(id, name, usage, fn) \
    static const bool brisora_bench_registered_##id = ::brisora::bench::register_command({name, usage, fn})
