// The fixed catalogue of the models the program can run, the model of each role, and where the files lie.
#pragma once

// standard library
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisora::models {

// ---- model kinds and quality levels ------------------------------------

inline constexpr const char* DENOISE = "denoise";
inline constexpr const char* UPSCALE = "upscale";
inline constexpr const char* SCRATCHES = "scratches";
inline constexpr const char* INPAINT = "inpaint";
inline constexpr const char* COLORIZE = "colorize";
inline constexpr const char* DENOISE_VIDEO = "denoise_video";
inline constexpr const char* UPSCALE_HALF = "upscale_half";
inline constexpr const char* INTERPOLATE = "interpolate";

inline constexpr const char* QUALITY_FAST = "fast";
inline constexpr const char* QUALITY_STANDARD = "standard";
inline constexpr const char* QUALITY_MAX = "max";
/// The quality levels in their order.
inline constexpr const char* QUALITIES[] = {QUALITY_FAST, QUALITY_STANDARD, QUALITY_MAX};

/// The model with which the engine probe tests the graphics card.
inline constexpr const char* PROBE_MODEL = "realesr-general-x4v3";

// ---- one model ----------------------------------------------------------

/// One model of the catalogue; an immutable value (copy it freely).
/// `tile` is the input size the sessions are built for (0: no set size, the caller gives one);
/// `fixed_shape` means the file takes exactly tile × tile and nothing else.
struct ModelSpec {
    std::string id;
    std::string file;
    std::string kind;
    int scale = 1;
    int tile = 0;
    bool fixed_shape = false;
    std::string licence;
    std::string source;
    /// Memory of one session in MiB: first on the graphics card, then on the processor.
    std::pair<int, int> session_mb{6000, 8000};
    /// The file used on the card when it differs from `file` (same tensors); empty when none.
    std::string gpu_file;
    /// Pixels of real picture wanted around each tile.
    int pad = 24;
    /// An 8-bit copy of `file` (same tensors) for processors with fast 8-bit kernels; empty when none.
    std::string int8_file;

    /// The models folder joined with `file` (looked up afresh at every call).
    std::filesystem::path path() const;
    /// The models folder joined with `gpu_file`, or `path()` when there is no card file.
    std::filesystem::path gpu_path() const;
    /// The models folder joined with `int8_file`; empty when there is none.
    std::filesystem::path int8_path() const;
    /// True when `path()` and `gpu_path()` both name existing regular files (checked at every call).
    bool available() const;
};

/// The catalogue in its fixed order; read-only, safe from any thread without a lock.
/// Not to be read from static initialisers of other files.
class ModelTable {
public:
    explicit ModelTable(std::vector<ModelSpec> specs) : _specs(std::move(specs)) {}
    /// The model with this id, or nullptr.
    const ModelSpec* find(std::string_view id) const;
    /// The model with this id; throws ValueError for an unknown id.
    const ModelSpec& at(std::string_view id) const;
    bool contains(std::string_view id) const { return find(id) != nullptr; }
    std::size_t size() const { return _specs.size(); }
    std::vector<ModelSpec>::const_iterator begin() const { return _specs.begin(); }
    std::vector<ModelSpec>::const_iterator end() const { return _specs.end(); }

private:
    std::vector<ModelSpec> _specs;
};

/// One entry of the role table: (kind, quality level) → model id.
struct Role {
    std::string kind;
    std::string quality;
    std::string model_id;
};

/// Model id → ModelSpec, the ten models in catalogue order.
extern const ModelTable MODELS;
/// The 24 roles in table order (kind by kind, each at "fast", "standard", "max").
extern const std::vector<Role> ROLES;

/// The model id of a role, or an empty text when the pair is not in ROLES.
std::string role_model_id(std::string_view kind, std::string_view quality);

// ---- the models folder -------------------------------------------------

/// MODELS_DIR: the absolute folder "models" beside the executable, or the folder set by
/// `set_models_dir`. Thread-safe.
std::filesystem::path models_dir();
/// Points the catalogue at another folder (tests and tools); an empty path restores the default.
/// Call it before other threads look at models.
void set_models_dir(const std::filesystem::path& folder);

// ---- questions --------------------------------------------------------

/// The model for a job of `kind` at `quality`, or no value when the role is unknown or
/// its file (or card file) is missing. Raises nothing; no fallback to another model.
std::optional<ModelSpec> for_role(std::string_view kind, std::string_view quality);

/// Ids of the models that roles need and whose files are not all there; sorted, each once.
std::vector<std::string> missing_models();

// ---- what a model file says of itself ----------------------------------

/// The value stored under `key` in the metadata of the ONNX file at `file` (the model's
/// metadata_props), or no value when the file has none under that key. Reads only the file's
/// top level, skipping its graph. Throws RuntimeError when the file cannot be read or is not
/// a well-formed ONNX model at its top level.
std::optional<std::string> file_metadata(const std::filesystem::path& file, std::string_view key);

}  // namespace brisora::models
