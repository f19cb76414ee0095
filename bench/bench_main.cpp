// brisora_bench: timings and inspection of the program's hot paths, one subcommand each.
#include "bench.h"

// standard library
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/resource.h>

// ours
#include "engine/session.h"
#include "engine/winograd.h"
#include "foundation/logging_setup.h"
#include "foundation/version.h"
#include "platform/child_process.h"

namespace brisora::bench {
namespace {

std::vector<Command>& commands() {
    // The list is built on the first call, so a register_command that runs during static
    // initialization in another source file finds it ready, whatever order those files are
    // initialised in.
    static std::vector<Command> all;
    return all;
}

int version_command(int, char**) {
    print_json({{"version", APP_VERSION}, {"build_date", BUILD_DATE}});
    return 0;
}

}  // namespace

bool register_command(const Command& command) {
    commands().push_back(command);
    return true;
}

std::optional<std::string> Args::option(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

std::string Args::option_or(const std::string& name, const std::string& fallback) const {
    auto v = option(name);
    return v ? *v : fallback;
}

double Args::number_or(const std::string& name, double fallback) const {
    auto v = option(name);
    // An option given without a value is stored as an empty string, which counts as absent here,
    // whereas option_or hands the empty string back. Text that is no number makes std::stod throw,
    // and unless the command catches that itself, main turns it into a JSON error.
    if (!v || v->empty()) return fallback;
    return std::stod(*v);
}

Args parse_args(int argc, char** argv, const std::vector<std::string>& flags) {
    Args args;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // A lone "--" and single-dash arguments fail this test and become positional. With "djpeg"
        // in flags, "--repeat 3 --djpeg a.jpg" gives repeat = "3", djpeg = "" and the positional
        // a.jpg; were the flag not listed, it would take a.jpg as its value.
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            std::string name = a.substr(2);
            auto eq = name.find('=');
            if (eq != std::string::npos) {
                args.options[name.substr(0, eq)] = name.substr(eq + 1);
            } else if (std::find(flags.begin(), flags.end(), name) != flags.end() || i + 1 >= argc) {
                args.options[name] = "";
            } else {
                // The next argument is taken even when it begins with "--", and the extra step of
                // i keeps it from being parsed again. A repeated option keeps its last value.
                args.options[name] = argv[++i];
            }
        } else {
            args.positional.push_back(a);
        }
    }
    return args;
}

double now_ms() {
    using namespace std::chrono;
    // The steady clock is never set back, so differences between two calls are valid durations; a
    // single value has no meaning as a time of day.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

long long peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes. It is the highest value in the process's life, so it
    // doesn't fall between two measurements of one run.
    return static_cast<long long>(usage.ru_maxrss) * 1024;
}

void print_json(const nlohmann::json& object) {
    std::cout << object.dump() << std::endl;
}

int fail(const std::string& text, int code) {
    print_json({{"error", text}});
    return code;
}

bool apply_int8_option(const Args& args) {
    const std::string choice = args.option_or("int8", "off");
    if (choice != "on" && choice != "off") {
        fail("--int8 takes on or off", 2);
        return false;
    }
    session::_force_int8(choice == "on");
    return true;
}

bool apply_kernels_option(const Args& args) {
    const std::string choice = args.option_or("kernels", "auto");
    if (choice != "auto" && choice != "ort" && choice != "own" && choice != "own-avx2") {
        fail("--kernels takes auto, ort, own or own-avx2", 2);
        return false;
    }
    // own-avx2: our kernels' AVX2 variant, as on a processor without AVX-512.
    if (choice == "own-avx2" && !winograd::_force_variant("avx2")) {
        fail("this processor has no AVX2", 2);
        return false;
    }
    // Both own and own-avx2 end in OWN; what tells them apart is the variant forced just above.
    session::_force_kernels(choice == "ort"   ? session::Kernels::RUNTIME
                            : choice == "auto" ? session::Kernels::AUTO
                                               : session::Kernels::OWN);
    return true;
}

}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(version, "version", "", brisora::bench::version_command);

int main(int argc, char** argv) {
    using namespace brisora::bench;
    brisora::child::ignore_sigpipe();
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fprintf(stderr, "usage: brisora_bench COMMAND [ARGS]\n");
        for (const auto& c : commands()) std::fprintf(stderr, "  %s %s\n", c.name, c.usage);
        return argc < 2 ? 2 : 0;
    }
    for (const auto& c : commands()) {
        if (std::strcmp(c.name, argv[1]) == 0) {
            try {
                // The program and command names are dropped, so "resize a.jpg 800 600" reaches
                // run_resize with argc 3 and a.jpg at index 0, where parse_args starts.
                return c.run(argc - 2, argv + 2);
            } catch (const std::exception& e) {
                return fail(e.what());
            }
        }
    }
    return fail(std::string("unknown command '") + argv[1] + "'", 2);
}
