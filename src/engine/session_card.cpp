// The card backend of this platform: ONNX Runtime's WebGPU provider, which runs on Vulkan.
#include "engine/session.h"

// third-party
#include <onnxruntime_cxx_api.h>

namespace brisora::session {
namespace {

class WebGpuBackend final : public Backend {
public:
    std::string wanted_provider() const override { return CARD_PROVIDER; }

    SessionPtr build(const BuildRequest& request) override {
        // The provider picks the high-performance adapter itself, which is the one the card
        // choice names; it cannot be pointed at another one by index.
        return build_ort_session(
            request,
            [](OrtSessionOptions* options) {
                const char* keys[] = {"ep.webgpuexecutionprovider.dawnBackendType"};
                const char* values[] = {"Vulkan"};
                Ort::ThrowOnError(
                    Ort::GetApi().SessionOptionsAppendExecutionProvider(options, "WebGPU", keys, values, 1));
            },
            {CARD_PROVIDER, CPU_PROVIDER});
    }
};

}  // namespace

BackendPtr webgpu_backend() {
    static const BackendPtr backend = std::make_shared<WebGpuBackend>();
    return backend;
}

}  // namespace brisora::session
