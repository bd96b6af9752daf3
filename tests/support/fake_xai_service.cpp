#include "support/fake_xai_service.hpp"

namespace quillop::test_support {

FakeXaiService::FakeXaiService()
    : certificates_(TestCertificates::make(tls_.path(), "auth.x.ai", "127.0.0.1", {"api.x.ai"})),
      node_("fake_xai_service/fake_xai_service.js",
            {"--cert", certificates_.cert.string(), "--key", certificates_.key.string()}, "fake xAI service") {}

std::string FakeXaiService::connect_to() const { return "auth.x.ai:443:127.0.0.1:" + std::to_string(node_.port()); }

std::string FakeXaiService::api_connect_to() const { return "api.x.ai:443:127.0.0.1:" + std::to_string(node_.port()); }

net::OutsideNetworkSettings FakeXaiService::outside() const {
  return net::OutsideNetworkSettings{.ca_file = certificates_.ca.string(), .connect_to = {connect_to(), api_connect_to()}};
}

}  // namespace quillop::test_support
