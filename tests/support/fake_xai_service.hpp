#pragma once

// The Node.js xAI sign-in stand-in (tests/fake_xai_service/) as a test object: HTTPS with a
// throwaway authority and a certificate for "auth.x.ai" made at test time, on 127.0.0.1.
// Clients reach it under the real host name through `outside()` (the CA file and a connect-to
// entry), scripted through its script file and read back through its ordered request log.
// The object ends the process it started (by its pid) when it goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "net/outside_network.hpp"
#include "support/fake_account_service.hpp"
#include "support/node_fake.hpp"
#include "support/scratch.hpp"

namespace quillop::test_support {

class FakeXaiService {
 public:
  FakeXaiService();
  FakeXaiService(FakeXaiService const&) = delete;
  FakeXaiService& operator=(FakeXaiService const&) = delete;

  bool running() const { return node_.running(); }
  std::uint16_t port() const { return node_.port(); }
  TestCertificates const& certificates() const { return certificates_; }
  // Trusts the fake's authority and sends "auth.x.ai:443" and "api.x.ai:443" to it.
  net::OutsideNetworkSettings outside() const;
  // "auth.x.ai:443:127.0.0.1:<port>".
  std::string connect_to() const;
  // "api.x.ai:443:127.0.0.1:<port>": the API host is the same server.
  std::string api_connect_to() const;

  void script(boost::json::object const& script) const { node_.script(script); }
  // Every request so far in arrival order; with a path, only those to it (query left out).
  std::vector<boost::json::object> requests() const { return node_.requests(); }
  std::vector<boost::json::object> requests_to(std::string const& method_and_path) const {
    return node_.requests_to(method_and_path);
  }

 private:
  ScratchDir tls_;
  TestCertificates certificates_;
  NodeFake node_;
};

}  // namespace quillop::test_support
