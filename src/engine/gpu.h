// The choice of the graphics card: the high-performance hardware adapter, never a software one.
#pragma once

// standard library
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisora::gpu {

/// One adapter as the system lists it. `id` identifies the adapter across two listings
/// (a LUID or a device UUID as text); two entries are the same adapter when their ids are equal.
struct Adapter {
    std::string id;
    std::string description;
    bool is_software = false;
};

/// The chosen card: its position in the adapter list (the device id sessions are built on)
/// and its description, trimmed.
struct CardChoice {
    int device_id = 0;
    std::string description;
    bool operator==(const CardChoice&) const = default;
};

/// Where the adapters come from. `adapters` lists them in enumeration order (an empty list
/// when the system's factory cannot be made); `preferred` names the system's high-performance
/// adapter, or none. Both throw RuntimeError only when the system interface cannot be reached.
class AdapterSource {
public:
    virtual ~AdapterSource() = default;
    virtual std::vector<Adapter> adapters() = 0;
    virtual std::optional<Adapter> preferred() = 0;
};

/// The pure rule: the first hardware adapter, replaced by the preferred one when that one is
/// hardware and stands in the list. None when the list holds no hardware adapter.
std::optional<CardChoice> choose_adapter(const std::vector<Adapter>& adapters, const std::optional<Adapter>& preferred);

/// The card choice over the system's adapters (or `source` when given, for tests).
/// Throws RuntimeError when the system's graphics interface cannot be reached at all.
std::optional<CardChoice> dxgi_adapter(AdapterSource* source = nullptr);

}  // namespace brisora::gpu
