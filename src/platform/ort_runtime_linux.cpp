// ONNX Runtime through dlopen: the C API base from the shared library, then the C++ wrapper on top.
#include "platform/ort_runtime.h"

// standard library
#include <mutex>

// system
#include <dlfcn.h>

// ours
#include "engine/core.h"
#include "foundation/logging_setup.h"

namespace brisora::ort {
namespace {

// Loads the inference library on first use and keeps the outcome, good or bad, for the life of the
// process. runtime() does the work once: open_library() checks a candidate and gives its API
// table, the C++ wrapper is bound to that table, and the environment is made last. The other
// functions read the stored Runtime, where a null env means that the wrapper must not be used.
// try_open() shares only the opening step and leaves that state alone.
const logging::Logger LOG("engine.session");

constexpr const char* LIBRARY = "libonnxruntime.so.1";

using GetApiBase = const OrtApiBase* (*)();

struct Runtime {
    std::string error;
    Ort::Env* env = nullptr;
};

/// Opens one candidate; on success returns the API table, else fills `error`.
const OrtApi* open_library(const std::filesystem::path& file, void** handle_out, std::string& error) {
    // Clears any older message, so that the text read after a failure belongs to this attempt.
    dlerror();
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps
    // the library's symbols out of other libraries' lookups.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        error = text ? text : (file.string() + ": cannot be loaded");
        return nullptr;
    }
    auto base_fn = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
    if (!base_fn) {
        const char* text = dlerror();
        error = text ? text : (file.string() + ": no OrtGetApiBase");
        dlclose(handle);
        return nullptr;
    }
    const OrtApiBase* base = base_fn();
    // GetApi answers null when the library is older than the headers ask for, for example one that
    // stops at version 18 when 20 is wanted.
    const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (!api) {
        // Composed before dlclose, because the version text lives inside the library.
        error = file.string() + ": ONNX Runtime " + (base ? base->GetVersionString() : "?") +
                " does not offer C API version " + std::to_string(ORT_API_VERSION);
        dlclose(handle);
        return nullptr;
    }
    *handle_out = handle;
    return api;
}

Runtime& runtime() {
    // Initialising a local static runs once, and other threads wait for it. A failure is kept too,
    // so a library installed later is not noticed until a restart.
    static Runtime* rt = [] {
        auto* r = new Runtime;
        const std::filesystem::path dir = program_dir();
        const std::filesystem::path candidates[] = {dir / "lib" / LIBRARY, dir / LIBRARY};
        const OrtApi* api = nullptr;
        void* handle = nullptr;
        std::string first_error, present_error;
        for (const auto& file : candidates) {
            std::string error;
            api = open_library(file, &handle, error);
            if (api) break;
            if (first_error.empty()) first_error = error;
            std::error_code ec;
            // With lib/ empty and a damaged copy in dir itself, first_error says "not found" but
            // present_error holds the damage, and that one is reported.
            if (present_error.empty() && std::filesystem::exists(file, ec)) present_error = error;
        }
        if (!api) {
            // A library that is there but broken says more than one that is simply absent.
            r->error = present_error.empty() ? first_error : present_error;
            LOG.error("inference runtime did not load: %s", r->error.c_str());
            return r;
        }
        // The wrapper's calls go through this table, so it has to be set before the environment is
        // made.
        Ort::InitApi(api);
        try {
            // Errors only, before any session exists.
            r->env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "brisora");
        } catch (const std::exception& e) {
            // env stays null here, which is how env() and available_providers() see the failure.
            r->error = e.what();
            LOG.error("inference runtime did not start: %s", r->error.c_str());
            return r;
        }
        try {
            r->env->DisableTelemetryEvents();
        } catch (const std::exception&) {
        }
        try {
            Ort::ThrowOnError(api->UpdateEnvWithCustomLogLevel(*r->env, ORT_LOGGING_LEVEL_ERROR));
        } catch (const std::exception&) {
        }
        (void)handle;  // kept open for the life of the process
        return r;
    }();
    return *rt;
}

}  // namespace

const std::string& load_error() { return runtime().error; }

Ort::Env& env() {
    Runtime& rt = runtime();
    if (!rt.env) throw EngineUnavailable(rt.error.empty() ? "onnxruntime missing" : rt.error);
    return *rt.env;
}

std::vector<std::string> available_providers() {
    if (!runtime().env) return {};
    try {
        return Ort::GetAvailableProviders();
    } catch (const std::exception&) {
        return {};
    }
}

std::string try_open(const std::filesystem::path& file) {
    void* handle = nullptr;
    std::string error;
    // Only a successful open leaves a handle to close; open_library() closes its own on failure.
    // The loader counts opens, so this does not unload a runtime already in use.
    if (open_library(file, &handle, error)) dlclose(handle);
    return error;
}

}  // namespace brisora::ort
