#pragma once

// The Node.js account service stand-in (tests/fake_account_service/) as a test object: started
// on a host of 127.0.0.0/8, over HTTPS with a throwaway certificate when asked, scripted
// through its script file and read back through its ordered request log. The object ends the
// process it started (by its pid) when it goes.
//
// `TestCertificates` makes a certificate authority and a server certificate for the given
// names with openssl in a scratch folder, at test time: no key that anything could trust
// outside the test ever exists in the repository.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "support/node_fake.hpp"

namespace quillop::test_support {

struct TestCertificates {
  std::filesystem::path ca;    // the authority's certificate (PEM), to trust
  std::filesystem::path cert;  // the server's certificate (PEM)
  std::filesystem::path key;   // the server's private key (PEM)

  // A fresh authority and a server certificate for `dns_name` (and `more_names`) and `ip` in
  // `folder`; fails the test when openssl does.
  static TestCertificates make(std::filesystem::path const& folder, std::string const& dns_name,
                               std::string const& ip, std::vector<std::string> const& more_names = {});
};

class FakeAccountService {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::optional<TestCertificates> tls{};
    // A path the routes are served under ("/api"), as for a base URL with a path.
    std::string prefix{};
  };

  FakeAccountService() : FakeAccountService(Options{}) {}
  explicit FakeAccountService(Options options);
  FakeAccountService(FakeAccountService const&) = delete;
  FakeAccountService& operator=(FakeAccountService const&) = delete;

  bool running() const { return node_.running(); }
  std::uint16_t port() const { return node_.port(); }
  // "http://127.0.0.1:<port>" (https for a TLS fake).
  std::string base_url() const;

  // Replaces the script (see the fake's header).
  void script(boost::json::object const& script) const { node_.script(script); }

  // Every request so far, in arrival order; with a route, only "METHOD /path" ones (the
  // query left out).
  std::vector<boost::json::object> requests() const { return node_.requests(); }
  std::vector<boost::json::object> requests_to(std::string const& method_and_path) const {
    return node_.requests_to(method_and_path);
  }
  // The body of a request as JSON.
  static boost::json::value body_of(boost::json::object const& request);

 private:
  static std::vector<std::string> arguments(Options const& options);

  Options options_;
  NodeFake node_;
};

}  // namespace quillop::test_support
