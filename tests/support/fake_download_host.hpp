#pragma once

// The Node.js download host stand-in (tests/fake_download_host/) as a test object: HTTPS on
// 127.0.0.1 with the given certificate, a signing key of its own made at start, scripted
// through its script file and read back through its ordered request log. The object ends the
// process it started (by its pid) when it goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "support/fake_account_service.hpp"
#include "support/node_fake.hpp"

namespace quillop::test_support {

class FakeDownloadHost {
 public:
  explicit FakeDownloadHost(TestCertificates const& tls);
  FakeDownloadHost(FakeDownloadHost const&) = delete;
  FakeDownloadHost& operator=(FakeDownloadHost const&) = delete;

  bool running() const { return node_.running(); }
  std::uint16_t port() const { return node_.port(); }
  // The host's public key file as standard base64: the value of the key setting.
  std::string const& public_key() const { return public_key_; }

  // Replaces the script (see the fake's header).
  void script(boost::json::object const& script) const { node_.script(script); }

  // Every request so far, in arrival order.
  std::vector<boost::json::object> requests() const { return node_.requests(); }
  // The paths requested so far that end with `suffix`.
  std::size_t count_ending_with(std::string const& suffix) const;

 private:
  NodeFake node_;
  std::string public_key_;
};

}  // namespace quillop::test_support
