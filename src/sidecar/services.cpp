#include "sidecar/services.hpp"

namespace quillop::sidecar {

SidecarServices::SidecarServices(runtime::Runtime& runtime, net::HttpClient& http,
                                 runtime::Clock& clock, Timings timings,
                                 std::shared_ptr<SidecarHost> host, SidecarRegistryHandle registry)
    : runtime_(runtime),
      http_(http),
      clock_(clock),
      timings_(timings),
      host_(std::move(host)),
      registry_(std::move(registry)) {}

}  // namespace quillop::sidecar
