// Inference sessions: the session table, the card-failure flag and the execution backends behind them.
//
// How the pieces meet:
//   get_session ──(table lock)──> new_session ──> backend_for(engine)->build(request) ──> Session
//   runners: lock run_lock, get_session, Session::run; on a card error or a non-finite value
//            note_gpu_failed() and redo the tile on "cpu".
// The execution backend seam: a Backend builds Sessions for one engine. The processor has
// cpu_backend() (ONNX Runtime, CPU provider); the card has webgpu_backend() unless another
// is installed with set_backend(ENGINE_GPU, ...). A card backend builds through
// build_ort_session() with its provider appended and reports CARD_PROVIDER only when that
// provider really took the session. Tests install FakeCardBackend (or no_card_backend(), a
// card that never starts). The engine probe builds
// its test sessions with new_session() (no table, no lock), reads ort::available_providers(),
// sets gpu_device(), and guards its cache with _table_lock().
#pragma once

// standard library
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// ours
#include "engine/gpu.h"
#include "engine/models.h"
#include "foundation/logging_setup.h"

struct OrtSessionOptions;  // ONNX Runtime's C type; only the card backend needs its definition

namespace brisora::session {

using models::ModelSpec;

// ---- engine ids and providers ------------------------------------------

/// The graphics card.
inline constexpr const char* ENGINE_GPU = "gpu";
/// The processor. Any engine id other than "gpu" means the processor.
inline constexpr const char* ENGINE_CPU = "cpu";

/// The provider a processor session must run on.
inline constexpr const char* CPU_PROVIDER = "CPUExecutionProvider";
/// The provider a card session must run on (ONNX Runtime's WebGPU provider over Vulkan here).
inline constexpr const char* CARD_PROVIDER = "WebGpuExecutionProvider";

/// "gpu" for "gpu", "cpu" for anything else.
std::string normalise_engine(const std::string& engine);

// ---- tensors -----------------------------------------------------------

/// A 32-bit float tensor (batch first, channels first). Either a view of the caller's buffer
/// (`view`: the buffer must outlive every use of the tensor, including the run it is given
/// to) or owning its values (a new tensor, or a session's output, whose memory lives as long
/// as any copy of the Tensor). Copies share the values. Not thread-safe for writes.
class Tensor {
public:
    Tensor() = default;
    /// A new zero-filled tensor of this shape.
    explicit Tensor(std::vector<std::int64_t> shape);
    /// A view of `data`, which must hold the product of `shape` floats.
    static Tensor view(float* data, std::vector<std::int64_t> shape);
    /// Wraps memory owned by `keep` (a runtime's output value, for instance).
    static Tensor adopt(float* data, std::vector<std::int64_t> shape, std::shared_ptr<void> keep);

    const std::vector<std::int64_t>& shape() const { return _shape; }
    std::size_t size() const;
    float* data() { return _data; }
    const float* data() const { return _data; }
    bool empty() const { return _data == nullptr; }

private:
    std::vector<std::int64_t> _shape;
    float* _data = nullptr;
    std::shared_ptr<void> _keep;
};

struct NamedTensor {
    std::string name;
    Tensor tensor;
};

// ---- sessions and backends (the execution backend seam) ----------------

/// One built model. Shared: the table and every caller that took it hold a shared_ptr,
/// and a session dropped from the table lives on until its last holder lets it go.
/// Thread safety: `run` may be called from several threads (ONNX Runtime sessions allow
/// it); the runners still hold `run_lock` around every run.
class Session {
public:
    virtual ~Session() = default;
    /// Runs once: the inputs by name, the outputs in the order of `output_names`.
    /// Errors are the runtime's own, as RuntimeError.
    virtual std::vector<Tensor> run(const std::vector<NamedTensor>& inputs,
                                    const std::vector<std::string>& output_names) = 0;
    /// The execution providers the session really runs on, the main one first.
    virtual std::vector<std::string> providers() const = 0;
};
using SessionPtr = std::shared_ptr<Session>;

/// How a processor session holds a run's tensors. PLANNED: the runtime lays them out in one
/// block per run, planned once (the fastest). LEAN: each tensor on its own, blocks from
/// LEAN_MAPPED_BYTES on mapped apart and given back the moment they are freed, so a run holds
/// only what is live; the same values, somewhat slower. A card session is always PLANNED.
enum class Footprint { PLANNED, LEAN };

/// From this size on a lean session's blocks are mapped on their own.
inline constexpr std::size_t LEAN_MAPPED_BYTES = std::size_t(4) << 20;

/// What a backend is asked to build.
struct BuildRequest {
    ModelSpec spec;
    /// "gpu" or "cpu" (normalised).
    std::string engine;
    /// `spec.gpu_path()` on the card, `spec.path()` on the processor.
    std::filesystem::path file;
    /// True when the free dimensions "batch", "height", "width" are to be fixed to 1,
    /// `height`, `width` (models that are not fixed-shape); false leaves the file's shape.
    bool override_dims = false;
    int height = 0;
    int width = 0;
    /// The card's device id (`gpu_device()` when the request was made).
    int gpu_device = 0;
    /// PLANNED on the card.
    Footprint footprint = Footprint::PLANNED;
};

/// Builds sessions for one engine. The table calls `build` with its lock held; `new_session`
/// calls it without any lock, so a backend must be safe to call from several threads.
///
/// To plug in a backend (the card backend, a fake for tests) call `set_backend(engine, b)`.
/// The session it returns must report its real providers: `new_session` refuses a session
/// whose first provider is not `wanted_provider()`.
class Backend {
public:
    virtual ~Backend() = default;
    /// The provider a session of this backend must run on (CPU_PROVIDER or CARD_PROVIDER).
    virtual std::string wanted_provider() const = 0;
    /// Builds one session; throws the runtime's error (RuntimeError) on failure and
    /// EngineUnavailable when the runtime did not load.
    virtual SessionPtr build(const BuildRequest& request) = 0;
};
using BackendPtr = std::shared_ptr<Backend>;

/// True for a planned processor session of a free-size enlarger: it takes its tensors from the
/// mapping allocator and keeps the last large block a run freed (its planned block) for the next
/// run, until the picture is done (`give_back_kept_blocks`) or the table drops the session.
bool keeps_run_block(const BuildRequest& request);
/// Tests: the bytes the planned sessions keep between runs, and the blocks mapped afresh so far.
std::size_t _kept_bytes();
std::size_t _fresh_mappings();

/// The real processor backend: ONNX Runtime with its CPU provider, defaults otherwise.
BackendPtr cpu_backend();
/// A card that never starts: every build fails as a card whose provider did not start.
BackendPtr no_card_backend();
/// Installs the backend for an engine ("gpu" or "cpu"); nullptr puts the platform's default back.
/// Drops every session of that engine from the table. Thread-safe (takes the table lock).
void set_backend(const std::string& engine, BackendPtr backend);
/// The backend in use for an engine.
BackendPtr backend_for(const std::string& engine);

/// The operator domain of our own operators in model files ("Warp": the interpolation network's
/// backward warp, bilinear with the edges held; tools/models/ncnn.py writes it. "BlockSearch",
/// "MovedDifference" and "AlignedMean": the video denoiser's block motion search, the differences
/// of the moved frames and their average; tools/models/classic.py writes them).
inline constexpr const char* OWN_OPERATOR_DOMAIN = "ai.brisora";
/// Registers our own operators with session options. The runtime must be loaded. Any thread.
/// Throws Ort::Exception when the runtime refuses them.
void add_own_operators(OrtSessionOptions* options);

/// Builds an ONNX Runtime session for `request` with the options every real backend shares
/// (errors-only session logging; the free-dimension overrides; our own operators; on the card
/// no memory pattern and sequential execution; on the processor no arena, and for a LEAN request
/// no memory pattern and the mapping allocator; `keeps_run_block` requests the mapping allocator with
/// their plan). `add_provider` appends the card's provider to the
/// options (empty: the processor's default provider); the session then reports `providers`.
/// For the card backend in another file. Throws as Backend::build does.
SessionPtr build_ort_session(const BuildRequest& request,
                             const std::function<void(OrtSessionOptions*)>& add_provider,
                             std::vector<std::string> providers);

/// A fake card for tests and benchmarks: builds real processor sessions but reports
/// CARD_PROVIDER, and can fail to build, throw on a run, give non-finite values or drift.
/// Runs are counted over all its sessions from 1. Thread-safe. Make it with make_shared
/// (its sessions keep it alive).
class FakeCardBackend : public Backend, public std::enable_shared_from_this<FakeCardBackend> {
public:
    struct Faults {
        bool fail_build = false;       ///< every build throws "... did not start"
        int throw_from_run = 0;        ///< runs numbered from this one throw (0: never)
        int nonfinite_from_run = 0;    ///< runs from this one give a non-finite value (0: never)
        float nonfinite_value = 0.0f;  ///< the value put in (NaN when left 0)
        float drift = 0.0f;            ///< added to every output value
        std::vector<std::string> providers;  ///< reported providers; empty: {CARD_PROVIDER}
    };
    FakeCardBackend();
    explicit FakeCardBackend(Faults faults);
    std::string wanted_provider() const override;
    SessionPtr build(const BuildRequest& request) override;

    void set_faults(const Faults& faults);
    Faults faults() const;
    int builds() const { return _builds.load(); }
    int runs() const { return _runs.load(); }
    /// Counts from 1 again (the faults stay).
    void reset_counts();

    /// Used by the fake's sessions.
    Faults _on_run(int* run_number);

private:
    mutable std::mutex _mutex;
    Faults _faults;
    std::atomic<int> _builds{0};
    std::atomic<int> _runs{0};
};

// ---- the session table ---------------------------------------------------

/// A session's input size: an edge (a square) or a (height, width) pair. The edge 256 and
/// the pair (256, 256) are different keys. The default is "none": the model's own `tile`.
struct Tile {
    int height = 0;
    int width = 0;
    bool is_pair = false;

    Tile() = default;
    Tile(int edge) : height(edge), width(edge) {}  // NOLINT: an edge reads naturally as a Tile
    Tile(int h, int w) : height(h), width(w), is_pair(true) {}
    bool none() const { return !is_pair && height == 0; }
    bool operator==(const Tile& o) const = default;
    /// "256" or "256x384" (height × width).
    std::string text() const;
};

/// The session of `spec` on `engine` at `tile` (none or 0: the model's own `tile`) with that
/// footprint (PLANNED on the card whatever is asked), built on first use and reused. Building
/// drops the sessions of other models first (unless kept), the same model's sessions on the
/// engine with the other footprint (one copy of a network at a time), and for a (height, width)
/// pair every other session of the same model too.
/// Throws EngineUnavailable when the runtime did not load, RuntimeError when the wanted
/// provider did not start or the file cannot be loaded, ValueError for a model with no set
/// size asked without one. Thread-safe: holds the table lock for the whole build.
/// Callers hold `run_lock` around this call and the run that follows.
SessionPtr get_session(const ModelSpec& spec, const std::string& engine, Tile tile = {},
                       Footprint footprint = Footprint::PLANNED);

/// Seconds the builds of `get_session` have taken in this process so far: what a job's model
/// loads cost is the difference over it. Any thread.
double build_seconds();

/// Builds one session without touching the table (the probe's self-test uses it).
/// Takes no lock. Throws as `get_session` does.
SessionPtr new_session(const ModelSpec& spec, const std::string& engine, Tile tile = {},
                       Footprint footprint = Footprint::PLANNED);

/// The process-wide lock held around every model run (one inference at a time).
/// Lock order: run_lock before the table lock; nothing here takes run_lock.
extern std::mutex run_lock;

/// Inside the scope the sessions of `model_ids` are not dropped when other models' sessions
/// are built, nor their run blocks given back at a picture's end (a video's frames reuse them).
/// Scopes nest; leaving one (also by an exception) restores the kept set that was in force when
/// it opened and gives back the run blocks of the models no longer kept. Leaving drops no session.
class Keeping {
public:
    explicit Keeping(const std::vector<std::string>& model_ids);
    ~Keeping();
    Keeping(const Keeping&) = delete;
    Keeping& operator=(const Keeping&) = delete;

private:
    std::set<std::string> _previous;
};
/// `auto keep = session::keeping({"ddcolor-artistic", "realesr-general-x4v3"});`
inline Keeping keeping(const std::vector<std::string>& model_ids) { return Keeping(model_ids); }

/// The (model id, engine id) pairs of the sessions in the table.
std::set<std::pair<std::string, std::string>> loaded();
/// The footprints of the table's sessions of `model_id` on `engine`, in the table's order.
std::vector<Footprint> loaded_footprints(const std::string& model_id, const std::string& engine);
/// The number of sessions in the table (each key once).
std::size_t table_size();
/// Empties the table; sessions still held by callers keep working for them.
void release_sessions();
/// Gives back the run blocks the table's sessions keep between windows, keeping the sessions,
/// except those of kept models (see Keeping): a picture's end, so an idle program holds no run's
/// memory. Costs the next picture one fresh block.
void give_back_kept_blocks();

/// True when every value of the tensor is finite.
bool all_finite(const Tensor& tensor);

/// The card-failure rule of every model run: `attempt(engine)` runs once; on the card an error
/// or a non-finite value is logged on `log`, recorded with note_gpu_failed, and the run is made
/// again on the processor, after which `engine` is "cpu". Processor errors pass through.
/// The caller holds run_lock.
Tensor run_with_card_fallback(const std::string& model_id, std::string& engine,
                              const std::function<Tensor(const std::string& engine)>& attempt,
                              const logging::Logger& log);

/// Records that a run on the card failed: `gpu_broken` becomes true and the card's
/// sessions leave the table. Thread-safe (takes the table lock).
void note_gpu_failed();
/// True once a card failure was recorded and not forgotten. Lock-free read.
bool gpu_broken();

/// The card's device id given to every card session built from now on (0 until a probe
/// passes a card). Written by the engine probe only.
int gpu_device();
void set_gpu_device(int device);

/// For the engine probe: the table lock, to guard its cache, and the clearing of the
/// card-failure flag under that lock (`reset_gpu`).
std::mutex& _table_lock();
void _set_gpu_broken_locked(bool broken);

/// Why the runtime did not load ("" when it loaded). Loads it on first call.
std::string runtime_error();
/// Tests only: pretend the runtime did not load with this text (nullopt: stop pretending).
void _simulate_runtime_absent(const std::optional<std::string>& text);

}  // namespace brisora::session

// ---- the engine probe ------------------------------------------------------

namespace brisora::session {

/// Where the work runs and why: the probe's answer.
struct EngineInfo {
    std::string engine;  ///< ENGINE_GPU or ENGINE_CPU
    std::string device;  ///< the card's description, or "processor"
    std::string note;    ///< a message key of the "engine.note" family, or ""
    bool warn = false;   ///< shown as a problem
    bool operator==(const EngineInfo&) const = default;
};

inline constexpr double SELF_TEST_TOLERANCE = 0.002;
inline constexpr int TEST_TILE = 64;

/// The engine for this setting of the card switch, probed once and cached; never throws for a
/// failure of the runtime, the card, the card choice or the self-test. Call it on a worker
/// thread: a first probe builds and runs two sessions. Takes neither run_lock nor, while it
/// works, the table lock.
EngineInfo probe(bool use_gpu = true);
/// Forgets a card failure and every cached answer, so the next probe tries the card again.
void reset_gpu();

/// The probe's test tile: 1 × 3 × 64 × 64, a seeded gradient with noise, clipped to 0..1.
Tensor _test_tile();
/// True when a self-test drift is acceptable: finite and at most SELF_TEST_TOLERANCE.
bool _drift_ok(double drift);
/// Runs a session on one tensor named "input" and gives the tensor "output".
Tensor _run(Session& session, const Tensor& tile);

/// Tests only: replaces the system's card choice (nullptr restores it).
void _set_card_choice_for_tests(std::function<std::optional<gpu::CardChoice>()> choose);

/// The card backend of this platform: ONNX Runtime's WebGPU provider (over Vulkan).
BackendPtr webgpu_backend();

// ---- the enlargers' 8-bit copies ------------------------------------------------

/// The file a processor session of `spec` loads: `spec.path()`, or its 8-bit copy while
/// `_force_int8(true)` is in force and the copy is there. The program never picks the copies on
/// its own (their pictures show grain in flat areas); benchmarks and tests measure them.
std::filesystem::path processor_file(const ModelSpec& spec);
/// Benchmarks and tests: true makes processor sessions built afterwards load the 8-bit copies.
void _force_int8(bool use);

// ---- the processor's own kernels ---------------------------------------------------

/// Which kernels a processor session of a fast enlarger's file runs on. AUTO: the program's choice
/// (our own Winograd kernels where the processor has them); RUNTIME: ONNX Runtime's; OWN: ours
/// whenever the file is that network and the processor has them, ONNX Runtime otherwise.
enum class Kernels { AUTO, RUNTIME, OWN };
/// Benchmarks and tests: the kernels of processor sessions built afterwards.
void _force_kernels(Kernels kernels);
/// Whether processor sessions built now go to our own kernels for the networks they run (the
/// choice and this processor's vector kernels).
bool own_kernels_wanted();
/// Whether a processor session of `file` built now runs on our own kernels: they are wanted and
/// the file is a picture network they run, so memory takes that network's own figures. The file
/// is read when first asked and again when its size or time changes; one that cannot be read is
/// not taken.
bool own_kernels_take(const std::filesystem::path& file);

}  // namespace brisora::session
