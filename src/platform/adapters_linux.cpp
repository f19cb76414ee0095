// Graphics adapters on Linux: the Vulkan physical devices, loaded at run time.
#include "platform/adapters.h"

// standard library
#include <cstdio>
#include <cstring>

// system
#include <dlfcn.h>

// third-party
#include <vulkan/vulkan.h>

// ours
#include "engine/core.h"
#include "foundation/logging_setup.h"

namespace brisora::platform {
namespace {

// Loads the Vulkan loader at run time, reads its physical devices once and keeps them as plain
// adapter entries. Both public queries go through _list, which fills the cached vector and the
// index of the first discrete card on its first call. The Vulkan instance and the library live
// just for that pass, so later answers come from the cache alone.
const logging::Logger LOG("engine.gpu");

std::string uuid_text(const std::uint8_t* uuid) {
    // Two hex digits for each of the 16 bytes plus the final NUL: 33 characters.
    char buf[2 * VK_UUID_SIZE + 1];
    // Each call writes two digits and a NUL, which the next overwrites: bytes 0x0a, 0xff give
    // "0aff".
    for (unsigned i = 0; i < VK_UUID_SIZE; ++i) std::snprintf(buf + 2 * i, 3, "%02x", uuid[i]);
    return buf;
}

// The loader is opened with dlopen so that a system without Vulkan still starts.
class VulkanAdapterSource final : public gpu::AdapterSource {
public:
    std::vector<gpu::Adapter> adapters() override {
        _list();
        return _adapters;
    }
    std::optional<gpu::Adapter> preferred() override {
        _list();
        // Vulkan has no preference order of its own: a discrete card is the high-performance one.
        if (_discrete >= 0) return _adapters[std::size_t(_discrete)];
        return std::nullopt;
    }

private:
    void _list() {
        if (_listed) return;
        // Set before the work, so a failed load is not tried again: the first call throws, later
        // ones see an empty list.
        _listed = true;
        void* lib = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib) throw RuntimeError(std::string("Vulkan loader unavailable: ") + ::dlerror());
        auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
        if (!get_proc) {
            ::dlclose(lib);
            throw RuntimeError("Vulkan loader lacks vkGetInstanceProcAddr");
        }
        // A null instance is allowed here because vkCreateInstance has to be found before an
        // instance exists.
        auto create = reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance"));
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "Brisora";
        // vkGetPhysicalDeviceProperties2 is core from 1.1, so it can be looked up below without
        // its extension suffix.
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        VkInstance instance = VK_NULL_HANDLE;
        if (!create || create(&info, nullptr, &instance) != VK_SUCCESS) {
            // No driver at all: the same as a factory that cannot be made.
            LOG.debug("no Vulkan instance");
            ::dlclose(lib);
            return;
        }
        auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get_proc(instance, "vkDestroyInstance"));
        auto enumerate =
            reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get_proc(instance, "vkEnumeratePhysicalDevices"));
        auto properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
            get_proc(instance, "vkGetPhysicalDeviceProperties2"));
        std::uint32_t count = 0;
        std::vector<VkPhysicalDevice> devices;
        // The first call gets the count, the second fills the array; a failure of either leaves no
        // devices.
        if (enumerate && enumerate(instance, &count, nullptr) == VK_SUCCESS && count > 0) {
            devices.resize(count);
            if (enumerate(instance, &count, devices.data()) != VK_SUCCESS) devices.clear();
            // The second call writes back how many it filled, which may be fewer than were asked
            // for.
            devices.resize(std::min<std::size_t>(devices.size(), count));
        }
        for (VkPhysicalDevice device : devices) {
            if (!properties2) break;
            VkPhysicalDeviceIDProperties ids{};
            ids.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
            VkPhysicalDeviceProperties2 props{};
            props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            // The UUID is not in the basic properties; the driver fills chained structures through
            // pNext.
            props.pNext = &ids;
            properties2(device, &props);
            gpu::Adapter entry;
            entry.id = uuid_text(ids.deviceUUID);
            entry.description = std::string(props.properties.deviceName,
                                            strnlen(props.properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
            // llvmpipe, lavapipe and SwiftShader report themselves as CPU devices.
            entry.is_software = props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
            // The index is taken before the push: with one integrated card already listed, a
            // discrete one gets 1. Later discrete cards leave it alone.
            if (_discrete < 0 && props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
                _discrete = int(_adapters.size());
            _adapters.push_back(std::move(entry));
        }
        // The instance goes before the library, whose code destroys it. The entries hold their own
        // strings and outlive both.
        if (destroy) destroy(instance, nullptr);
        ::dlclose(lib);
    }

    bool _listed = false;
    int _discrete = -1;
    std::vector<gpu::Adapter> _adapters;
};

}  // namespace

std::unique_ptr<gpu::AdapterSource> make_adapter_source() { return std::make_unique<VulkanAdapterSource>(); }

}  // namespace brisora::platform
