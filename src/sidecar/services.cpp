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
      registry_(std::move(registry)),
      output_relays_(runtime) {}

void SidecarServices::stop_output_relays() const { output_relays_.stop(timings_.relay_drain); }

}  // namespace quillop::sidecar
