// The choice of the graphics card: the high-performance hardware adapter, never a software one.
#include "engine/gpu.h"

// ours
#include "platform/adapters.h"

namespace brisora::gpu {
namespace {

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<CardChoice> choose_adapter(const std::vector<Adapter>& adapters, const std::optional<Adapter>& preferred) {
    int chosen = -1;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        if (!adapters[i].is_software) {
            chosen = int(i);
            break;
        }
    }
    if (chosen < 0) return std::nullopt;
    // A software adapter is the processor by a longer road, even when the system prefers it.
    if (preferred && !preferred->is_software) {
        for (std::size_t i = 0; i < adapters.size(); ++i) {
            if (adapters[i].id == preferred->id) {
                if (!adapters[i].is_software) chosen = int(i);
                break;
            }
        }
    }
    return CardChoice{chosen, trimmed(adapters[std::size_t(chosen)].description)};
}

std::optional<CardChoice> dxgi_adapter(AdapterSource* source) {
    std::unique_ptr<AdapterSource> system;
    if (!source) {
        system = platform::make_adapter_source();
        source = system.get();
    }
    const auto adapters = source->adapters();
    if (adapters.empty()) return std::nullopt;
    return choose_adapter(adapters, source->preferred());
}

}  // namespace brisora::gpu
