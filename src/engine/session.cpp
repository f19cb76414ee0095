// The session table over the execution backends, the real ONNX Runtime backends and the card-failure flag.
#include "engine/session.h"

// standard library
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <numeric>
#include <system_error>
#include <utility>

// system
#include <sys/mman.h>

// third-party
#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

// ours
#include "engine/core.h"
#include "engine/onnx_reader.h"
#include "engine/session_compact.h"
#include "engine/session_rife.h"
#include "engine/session_rrdb.h"
#include "engine/winograd.h"
#include "foundation/logging_setup.h"
#include "platform/ort_runtime.h"

namespace brisora::session {
namespace {

const logging::Logger LOG("engine.session");

// ---- module state --------------------------------------------------------

struct Entry {
    std::string model;
    std::string engine;
    Tile tile;
    Footprint footprint;
    SessionPtr session;
};

std::mutex g_lock;  // the table lock: entries, kept set, writes of the card flag
// Never destroyed: sessions must not be released after the runtime's own exit handlers ran.
std::vector<Entry>& g_table = *new std::vector<Entry>;
std::set<std::string> g_kept;
std::atomic<bool> g_gpu_broken{false};
std::atomic<int> g_gpu_device{0};
std::atomic<bool> g_int8_forced{false};
// Microseconds the table's builds took, for the time estimate's fixed costs.
std::atomic<long long> g_build_us{0};

std::mutex g_backend_mutex;  // backends are read by new_session, which takes no table lock
BackendPtr g_cpu_backend;
BackendPtr g_card_backend;

std::mutex g_simulated_mutex;
std::optional<std::string> g_simulated_absent;

// ---- small helpers -------------------------------------------------------

/// "['A', 'B']": how a refused session's providers are shown.
std::string provider_list(const std::vector<std::string>& providers) {
    std::string text = "[";
    for (std::size_t i = 0; i < providers.size(); ++i) {
        if (i) text += ", ";
        text += "'" + providers[i] + "'";
    }
    return text + "]";
}

std::string did_not_start(const std::string& wanted, const std::vector<std::string>& got) {
    return wanted + " did not start (got " + provider_list(got) + ")";
}

Tile resolve_tile(const ModelSpec& spec, Tile tile) {
    if (tile.none()) return Tile(spec.tile);
    return tile;
}

void throw_if_runtime_absent() {
    std::string text = runtime_error();
    if (!text.empty()) throw EngineUnavailable(text);
}

// ---- the environment's allocator ------------------------------------------

/// The one mapping a planned session keeps between its runs: the last large block freed while it
/// ran (its memory pattern's block, freed at the end of each run). A window grid asks for the same
/// length again, and the kept pages are not faulted in anew. Emptied when the table drops the
/// session, and when the session goes.
struct KeptMapping {
    std::mutex lock;
    void* base = nullptr;
    std::size_t length = 0;
};

std::atomic<std::size_t> g_kept_bytes{0};
std::atomic<std::size_t> g_fresh_mappings{0};
// The keep of the planned session running on this thread (null: unmap on free). Set only around
// the run itself, so the output, freed later by its holder, and the runtime's pool threads unmap.
thread_local KeptMapping* t_keep = nullptr;

void unmap_kept(KeptMapping& keep) {
    void* base = nullptr;
    std::size_t length = 0;
    {
        std::lock_guard<std::mutex> guard(keep.lock);
        std::swap(base, keep.base);
        std::swap(length, keep.length);
    }
    if (!base) return;
    g_kept_bytes -= length;
    munmap(base, length);
}

/// Sessions that ask for the environment's allocators take their tensors here rather than from
/// the heap: glibc raises its own mapping threshold to 32 MB once a mapped block is freed, and its
/// heap then keeps a network's freed tensors while the next ones are made (x4plus at a 256 tile
/// peaked 190 MB higher). Blocks from LEAN_MAPPED_BYTES on are mapped here and unmapped on free
/// (or kept for the next run of the planned session running); smaller ones come from the heap.
/// Only sessions that ask for it use it, so the other sessions and the rest of the process keep
/// the heap as it was (a process-wide mallopt cannot be undone: it switches glibc's own threshold
/// off for good).
class MappingAllocator final : public OrtAllocator {
public:
    MappingAllocator() : _info(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault)) {
        version = ORT_API_VERSION;
        OrtAllocator::Alloc = &alloc;
        OrtAllocator::Free = &release;
        OrtAllocator::Info = &info;
        OrtAllocator::Reserve = nullptr;
    }

private:
    // Each block starts with its mapped length (0: from the heap), one alignment step long.
    static constexpr std::size_t HEADER = 64;

    /// The kept mapping when it has this length; one of another length goes back first, so a
    /// kept block never stands beside a new one (the first run's tensors before the plan's block).
    static void* take_kept(std::size_t whole) {
        if (!t_keep) return nullptr;
        {
            std::lock_guard<std::mutex> guard(t_keep->lock);
            if (t_keep->length == whole) {
                void* base = std::exchange(t_keep->base, nullptr);
                t_keep->length = 0;
                g_kept_bytes -= whole;
                return base;
            }
        }
        unmap_kept(*t_keep);
        return nullptr;
    }

    static void* alloc(OrtAllocator*, std::size_t size) {
        const std::size_t whole = size + HEADER;
        void* base = nullptr;
        std::size_t mapped = 0;
        if (whole >= LEAN_MAPPED_BYTES) {
            base = take_kept(whole);
            if (!base) {
                base = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (base == MAP_FAILED) throw std::bad_alloc();
                ++g_fresh_mappings;
            }
            mapped = whole;
        } else if (posix_memalign(&base, HEADER, whole) != 0) {
            throw std::bad_alloc();
        }
        *static_cast<std::size_t*>(base) = mapped;
        return static_cast<char*>(base) + HEADER;
    }

    static void release(OrtAllocator*, void* p) {
        if (!p) return;
        void* base = static_cast<char*>(p) - HEADER;
        const std::size_t mapped = *static_cast<std::size_t*>(base);
        if (!mapped) {
            std::free(base);
            return;
        }
        std::size_t length = mapped;
        if (t_keep) {
            // The newest block is kept (the run's own block is the last one freed); the one kept
            // before it goes.
            std::lock_guard<std::mutex> guard(t_keep->lock);
            base = std::exchange(t_keep->base, base);
            length = std::exchange(t_keep->length, length);
            g_kept_bytes += mapped;
            if (base) g_kept_bytes -= length;
        }
        if (base) munmap(base, length);
    }

    static const OrtMemoryInfo* info(const OrtAllocator* self) {
        return static_cast<const MappingAllocator*>(self)->_info;
    }

    Ort::MemoryInfo _info;
};

/// Registers the mapping allocator with the environment, once; it lives as long as the process.
void register_mapping_allocator(Ort::Env& env) {
    static std::once_flag once;
    std::call_once(once, [&env] {
        auto* allocator = new MappingAllocator;
        Ort::ThrowOnError(Ort::GetApi().RegisterAllocator(env, allocator));
    });
}

// ---- the ONNX Runtime session ------------------------------------------

class OrtSession final : public Session {
public:
    OrtSession(Ort::Session session, std::vector<std::string> providers, bool keeps)
        : _session(std::move(session)),
          _providers(std::move(providers)),
          _memory(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault)),
          _keeps(keeps) {}
    ~OrtSession() override { unmap_kept(_kept); }

    /// Gives back the mapping kept for the next run.
    void drop_kept() { unmap_kept(_kept); }

    std::vector<Tensor> run(const std::vector<NamedTensor>& inputs,
                            const std::vector<std::string>& output_names) override {
        try {
            std::vector<const char*> in_names, out_names;
            std::vector<Ort::Value> values;
            in_names.reserve(inputs.size());
            values.reserve(inputs.size());
            for (const auto& input : inputs) {
                in_names.push_back(input.name.c_str());
                const auto& shape = input.tensor.shape();
                // The runtime only reads inputs; its API takes a non-const pointer.
                values.push_back(Ort::Value::CreateTensor<float>(
                    _memory, const_cast<float*>(input.tensor.data()), input.tensor.size(), shape.data(),
                    shape.size()));
            }
            for (const auto& name : output_names) out_names.push_back(name.c_str());
            std::vector<Ort::Value> outs;
            {
                KeepScope scope(_keeps ? &_kept : nullptr);
                outs = _session.Run(Ort::RunOptions{nullptr}, in_names.data(), values.data(), values.size(),
                                    out_names.data(), out_names.size());
            }
            std::vector<Tensor> result;
            result.reserve(outs.size());
            for (std::size_t i = 0; i < outs.size(); ++i) {
                auto info = outs[i].GetTensorTypeAndShapeInfo();
                if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                    throw RuntimeError("output '" + output_names[i] + "' is not 32-bit float");
                auto keep = std::make_shared<Ort::Value>(std::move(outs[i]));
                float* data = keep->GetTensorMutableData<float>();
                result.push_back(Tensor::adopt(data, info.GetShape(), std::move(keep)));
            }
            return result;
        } catch (const Ort::Exception& e) {
            throw RuntimeError(e.what());
        }
    }

    std::vector<std::string> providers() const override { return _providers; }

private:
    /// Points this thread's frees at the session's keep for the length of a run.
    struct KeepScope {
        explicit KeepScope(KeptMapping* keep) : _previous(std::exchange(t_keep, keep)) {}
        ~KeepScope() { t_keep = _previous; }
        KeptMapping* _previous;
    };

    Ort::Session _session;
    std::vector<std::string> _providers;
    Ort::MemoryInfo _memory;
    bool _keeps;
    KeptMapping _kept;
};

/// What the table does with a session it drops: a planned session's kept mapping goes back now,
/// even if a caller still holds the session.
void let_go(const SessionPtr& session) {
    if (auto* ort = dynamic_cast<OrtSession*>(session.get())) ort->drop_kept();
}

// ---- the real backends ---------------------------------------------------

/// Our own kernels run the fast enlargers on the processor by default (see README, speed).
constexpr bool OWN_KERNELS_BY_DEFAULT = true;
/// The compact enlargers' files take 5 MB, the residual-in-residual one 64 MB; a larger file is not read
/// a second time to find it is not one.
constexpr std::uintmax_t COMPACT_MOST_BYTES = 64u << 20;
constexpr std::uintmax_t RRDB_MOST_BYTES = 80u << 20;

std::atomic<Kernels> g_kernels{Kernels::AUTO};

/// A session on our own kernels when they are wanted and the file is a network they run, else null.
/// Which way each file runs is logged once.
SessionPtr own_kernel_session(const BuildRequest& request) {
    if (!own_kernels_wanted()) return nullptr;
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(request.file, ec);
    if (ec || bytes > RRDB_MOST_BYTES) return nullptr;
    std::string why;
    SessionPtr session;
    try {
        // Read once for every network.
        const onnx::Model model = onnx::read(request.file);
        if (model.graph.inputs.size() == 3) {
            session = build_rife_session(request, &why, &model);
        } else {
            if (bytes <= COMPACT_MOST_BYTES) session = build_compact_session(request, &why, &model);
            if (!session) session = build_rrdb_session(request, &why, &model);
        }
    } catch (const Error& e) {
        why = e.what();  // ONNX Runtime then gives its own error for the file
    }
    static std::mutex lock;
    static std::set<std::string> told;
    const std::string way = session ? "our own kernels (" + winograd::variant() + ")" : "ONNX Runtime (" + why + ")";
    std::lock_guard<std::mutex> guard(lock);
    if (told.insert(request.file.string() + "\n" + way).second)
        LOG.info("%s runs on %s", request.file.filename().c_str(), way.c_str());
    return session;
}

class CpuBackend final : public Backend {
public:
    std::string wanted_provider() const override { return CPU_PROVIDER; }
    SessionPtr build(const BuildRequest& request) override {
        if (SessionPtr own = own_kernel_session(request)) return own;
        return build_ort_session(request, {}, {CPU_PROVIDER});
    }
};

/// Stands in for the card until a card backend is installed: a card that never starts.
class NoCardBackend final : public Backend {
public:
    std::string wanted_provider() const override { return CARD_PROVIDER; }
    SessionPtr build(const BuildRequest&) override {
        ort::env();  // a missing runtime says so first
        throw RuntimeError(did_not_start(CARD_PROVIDER, {CPU_PROVIDER}));
    }
};

// ---- the table -----------------------------------------------------------

/// Drops what a build for (model, engine, tile, footprint) must drop; g_lock is held.
void drop_for_build_locked(const std::string& model, const std::string& engine, const Tile& tile,
                           Footprint footprint) {
    std::erase_if(g_table, [&](const Entry& e) {
        bool drop = tile.is_pair;  // a model run at changing shapes keeps only its newest session
        if (e.model != model) drop = g_kept.count(e.model) == 0;
        // A batch of small and large photos swaps one copy of the network, never holds two.
        else if (e.engine == engine && e.footprint != footprint) drop = true;
        if (drop) let_go(e.session);
        return drop;
    });
}

}  // namespace

bool keeps_run_block(const BuildRequest& request) {
    return request.engine == ENGINE_CPU && request.footprint == Footprint::PLANNED && !request.spec.fixed_shape &&
           request.spec.scale > 1;
}

std::size_t _kept_bytes() { return g_kept_bytes.load(); }
std::size_t _fresh_mappings() { return g_fresh_mappings.load(); }

// ---- small public helpers ----------------------------------------------

std::string normalise_engine(const std::string& engine) { return engine == ENGINE_GPU ? ENGINE_GPU : ENGINE_CPU; }

std::string Tile::text() const {
    if (is_pair) return std::to_string(height) + "x" + std::to_string(width);
    return std::to_string(height);
}

// ---- Tensor ----------------------------------------------------------------

Tensor::Tensor(std::vector<std::int64_t> shape) : _shape(std::move(shape)) {
    auto values = std::make_shared<std::vector<float>>(size(), 0.0f);
    _data = values->data();
    _keep = std::move(values);
}

Tensor Tensor::view(float* data, std::vector<std::int64_t> shape) {
    Tensor t;
    t._shape = std::move(shape);
    t._data = data;
    return t;
}

Tensor Tensor::adopt(float* data, std::vector<std::int64_t> shape, std::shared_ptr<void> keep) {
    Tensor t = view(data, std::move(shape));
    t._keep = std::move(keep);
    return t;
}

std::size_t Tensor::size() const {
    if (_shape.empty()) return _data ? 1 : 0;
    return std::accumulate(_shape.begin(), _shape.end(), std::size_t(1),
                           [](std::size_t a, std::int64_t d) { return a * std::size_t(std::max<std::int64_t>(d, 0)); });
}

// ---- backends ----------------------------------------------------------------

SessionPtr build_ort_session(const BuildRequest& request, const std::function<void(OrtSessionOptions*)>& add_provider,
                             std::vector<std::string> providers) {
    Ort::Env& env = ort::env();  // EngineUnavailable when the runtime is absent
    try {
        Ort::SessionOptions options;
        options.SetLogSeverityLevel(3);
        if (request.override_dims) {
            const OrtApi& api = Ort::GetApi();
            Ort::ThrowOnError(api.AddFreeDimensionOverrideByName(options, "batch", 1));
            Ort::ThrowOnError(api.AddFreeDimensionOverrideByName(options, "height", request.height));
            Ort::ThrowOnError(api.AddFreeDimensionOverrideByName(options, "width", request.width));
        }
        // The runtime counts physical cores itself and gets one inside some virtual machines and
        // containers (seen here: a tile ran on a single thread of eight); name them all.
        options.SetIntraOpNumThreads(int(std::max(1u, std::thread::hardware_concurrency())));
        // Every graph rewrite, including the processor's blocked (NCHWc) layout for convolutions,
        // which the enlargers spend nearly all their time in.
        options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
        add_own_operators(options);
        bool keeps = false;
        if (request.engine == ENGINE_GPU) {
            options.DisableMemPattern();
            options.SetExecutionMode(ORT_SEQUENTIAL);
        } else {
            // The arena keeps every block it grew to, doubled as it grows: an enlarger's working
            // memory took two to three times its own size with it (x4plus: 2.8 GB on a 336 tile).
            options.DisableCpuMemArena();
            const bool lean = request.footprint == Footprint::LEAN;
            // The planned block is packed worse than the tensors live at once (x4plus at a 256
            // tile: one block of 688 MB); a lean session frees each tensor when done.
            if (lean) options.DisableMemPattern();
            // Each window's run maps its planned block anew and faults every page in again; such a
            // session keeps the last one for the next window of the same shape.
            keeps = keeps_run_block(request);
            if (lean || keeps) {
                register_mapping_allocator(env);
                options.AddConfigEntry(kOrtSessionOptionsConfigUseEnvAllocators, "1");
            }
        }
        if (add_provider) add_provider(options);
        Ort::Session session(env, request.file.c_str(), options);
        return std::make_shared<OrtSession>(std::move(session), std::move(providers), keeps);
    } catch (const Ort::Exception& e) {
        throw RuntimeError(e.what());
    }
}

BackendPtr cpu_backend() {
    static const BackendPtr backend = std::make_shared<CpuBackend>();
    return backend;
}

BackendPtr no_card_backend() {
    static const BackendPtr backend = std::make_shared<NoCardBackend>();
    return backend;
}

BackendPtr backend_for(const std::string& engine) {
    std::lock_guard<std::mutex> guard(g_backend_mutex);
    if (normalise_engine(engine) == ENGINE_GPU) return g_card_backend ? g_card_backend : webgpu_backend();
    return g_cpu_backend ? g_cpu_backend : cpu_backend();
}

void set_backend(const std::string& engine, BackendPtr backend) {
    const std::string which = normalise_engine(engine);
    {
        std::lock_guard<std::mutex> guard(g_backend_mutex);
        (which == ENGINE_GPU ? g_card_backend : g_cpu_backend) = std::move(backend);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    std::erase_if(g_table, [&](const Entry& e) {
        if (e.engine != which) return false;
        let_go(e.session);
        return true;
    });
}

// ---- building ----------------------------------------------------------------

std::string runtime_error() {
    {
        std::lock_guard<std::mutex> guard(g_simulated_mutex);
        if (g_simulated_absent) return g_simulated_absent->empty() ? "onnxruntime missing" : *g_simulated_absent;
    }
    return ort::load_error();
}

void _simulate_runtime_absent(const std::optional<std::string>& text) {
    std::lock_guard<std::mutex> guard(g_simulated_mutex);
    g_simulated_absent = text;
}

void _force_int8(bool use) { g_int8_forced.store(use); }

void _force_kernels(Kernels kernels) { g_kernels.store(kernels); }

bool own_kernels_wanted() {
    const Kernels kernels = g_kernels.load();
    if (kernels == Kernels::RUNTIME || (kernels == Kernels::AUTO && !OWN_KERNELS_BY_DEFAULT)) return false;
    return !winograd::variant().empty();
}

bool own_kernels_take(const std::filesystem::path& file) {
    if (!own_kernels_wanted()) return false;
    struct Seen {
        std::uintmax_t bytes;
        std::filesystem::file_time_type time;
        bool taken;
    };
    static std::mutex lock;
    static std::map<std::string, Seen> seen;
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(file, ec);
    if (ec || bytes > RRDB_MOST_BYTES) return false;
    const auto time = std::filesystem::last_write_time(file, ec);
    if (ec) return false;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = seen.find(file.string());
        if (it != seen.end() && it->second.bytes == bytes && it->second.time == time) return it->second.taken;
    }
    bool taken = false;
    try {
        const onnx::Model model = onnx::read(file);
        taken = (bytes <= COMPACT_MOST_BYTES && is_compact_network(model)) || is_rrdb_network(model);
    } catch (const Error&) {
        taken = false;  // a session of it is ONNX Runtime's, or fails
    }
    std::lock_guard<std::mutex> guard(lock);
    seen[file.string()] = {bytes, time, taken};
    return taken;
}

std::filesystem::path processor_file(const ModelSpec& spec) {
    if (spec.int8_file.empty() || !g_int8_forced.load()) return spec.path();
    const std::filesystem::path eight_bit = spec.int8_path();
    std::error_code ec;
    if (std::filesystem::is_regular_file(eight_bit, ec)) return eight_bit;
    LOG.warning("8-bit file \"%s\" missing; %s runs its float file", eight_bit.c_str(), spec.id.c_str());
    return spec.path();
}

SessionPtr new_session(const ModelSpec& spec, const std::string& engine, Tile tile, Footprint footprint) {
    throw_if_runtime_absent();
    tile = resolve_tile(spec, tile);
    BuildRequest request;
    request.spec = spec;
    request.engine = normalise_engine(engine);
    request.footprint = request.engine == ENGINE_GPU ? Footprint::PLANNED : footprint;
    request.file = request.engine == ENGINE_GPU ? spec.gpu_path() : processor_file(spec);
    request.gpu_device = g_gpu_device.load();
    if (!spec.fixed_shape) {
        if (tile.height <= 0 || tile.width <= 0)
            throw ValueError("model '" + spec.id + "' has no set size; a tile size must be given");
        request.override_dims = true;
        request.height = tile.height;
        request.width = tile.width;
    }
    BackendPtr backend = backend_for(request.engine);
    SessionPtr session = backend->build(request);
    const std::string wanted = backend->wanted_provider();
    const std::vector<std::string> got = session ? session->providers() : std::vector<std::string>{};
    if (got.empty() || got.front() != wanted) throw RuntimeError(did_not_start(wanted, got));
    LOG.info("session for %s on %s at %s built (%s, %s%s)", spec.id.c_str(), request.engine.c_str(),
             tile.text().c_str(), wanted.c_str(), request.file.filename().c_str(),
             request.footprint == Footprint::LEAN ? ", lean" : "");
    return session;
}

SessionPtr get_session(const ModelSpec& spec, const std::string& engine, Tile tile, Footprint footprint) {
    const std::string which = normalise_engine(engine);
    if (which == ENGINE_GPU) footprint = Footprint::PLANNED;
    tile = resolve_tile(spec, tile);
    // A free-size model asked without a size is refused before anything is dropped.
    if (!spec.fixed_shape && (tile.height <= 0 || tile.width <= 0))
        throw ValueError("model '" + spec.id + "' has no set size; a tile size must be given");
    std::lock_guard<std::mutex> guard(g_lock);
    for (const auto& e : g_table)
        if (e.model == spec.id && e.engine == which && e.tile == tile && e.footprint == footprint) return e.session;
    // Free the old sessions' memory before the new one is made.
    drop_for_build_locked(spec.id, which, tile, footprint);
    const auto began = std::chrono::steady_clock::now();
    SessionPtr session = new_session(spec, which, tile, footprint);
    g_build_us += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began)
                      .count();
    g_table.push_back({spec.id, which, tile, footprint, session});
    return session;
}

double build_seconds() { return double(g_build_us.load()) / 1e6; }

// ---- the table's other users --------------------------------------------------

std::mutex run_lock;

Keeping::Keeping(const std::vector<std::string>& model_ids) {
    std::lock_guard<std::mutex> guard(g_lock);
    _previous = g_kept;
    g_kept.insert(model_ids.begin(), model_ids.end());
}

Keeping::~Keeping() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_kept = std::move(_previous);
    // The work that kept them is done: their run blocks go, the sessions stay.
    for (const Entry& e : g_table)
        if (g_kept.count(e.model) == 0) let_go(e.session);
}

std::set<std::pair<std::string, std::string>> loaded() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& e : g_table) pairs.emplace(e.model, e.engine);
    return pairs;
}

std::vector<Footprint> loaded_footprints(const std::string& model_id, const std::string& engine) {
    std::lock_guard<std::mutex> guard(g_lock);
    const std::string which = normalise_engine(engine);
    std::vector<Footprint> footprints;
    for (const auto& e : g_table)
        if (e.model == model_id && e.engine == which) footprints.push_back(e.footprint);
    return footprints;
}

std::size_t table_size() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_table.size();
}

void give_back_kept_blocks() {
    std::lock_guard<std::mutex> guard(g_lock);
    for (const Entry& e : g_table)
        if (g_kept.count(e.model) == 0) let_go(e.session);
}

void release_sessions() {
    std::vector<Entry> dropped;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        dropped.swap(g_table);
    }
    for (const Entry& e : dropped) let_go(e.session);
    // Released outside the lock: freeing a card session can take a while.
}

void note_gpu_failed() {
    std::vector<Entry> dropped;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_gpu_broken.store(true);
        auto card = std::stable_partition(g_table.begin(), g_table.end(),
                                          [](const Entry& e) { return e.engine != ENGINE_GPU; });
        dropped.assign(std::make_move_iterator(card), std::make_move_iterator(g_table.end()));
        g_table.erase(card, g_table.end());
    }
    for (const Entry& e : dropped) let_go(e.session);
    // The card's sessions are released here, outside the lock.
}

bool all_finite(const Tensor& tensor) {
    const float* v = tensor.data();
    for (std::size_t i = 0, n = tensor.size(); i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

Tensor run_with_card_fallback(const std::string& model_id, std::string& engine,
                              const std::function<Tensor(const std::string& engine)>& attempt,
                              const logging::Logger& log) {
    if (engine == ENGINE_GPU) {
        try {
            Tensor out = attempt(engine);
            if (all_finite(out)) return out;
            log.warning("GPU returned non-finite values on %s", model_id.c_str());
        } catch (const std::exception& e) {
            log.exception(logging::Level::Error, "GPU run failed on " + model_id + "; continuing on the processor", e);
        }
        note_gpu_failed();
        engine = ENGINE_CPU;
    }
    return attempt(ENGINE_CPU);
}

bool gpu_broken() { return g_gpu_broken.load(); }

int gpu_device() { return g_gpu_device.load(); }
void set_gpu_device(int device) { g_gpu_device.store(device); }

std::mutex& _table_lock() { return g_lock; }
void _set_gpu_broken_locked(bool broken) { g_gpu_broken.store(broken); }

}  // namespace brisora::session
