// The staged application signs in to the fake account service over TLS under an outside host
// name, reached through the shared network settings, and signs out again; every answer goes
// through the bridge, and no secret is left anywhere in the data folder but the refresh token
// in its credential file.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "support/fake_account_service.hpp"
#include "support/scratch.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using test_support::FakeAccountService;
using test_support::TestCertificates;

// A file that cannot be opened reads as an empty string, just as an empty one does: inserting no
// characters only sets the failbit of `text`.
std::string whole_file(std::filesystem::path const& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The order of the steps matters: the refresh token can be read only while signed in, since the
// sign-out removes its file, and the search for secrets comes last so that it also covers what the
// sign-out wrote.
TEST(AccountApp, signs_in_and_out_over_tls_through_the_shared_network_settings) {
  test_support::ScratchDir scratch;
  auto const certificates = TestCertificates::make(scratch.path(), "account.quillop.test", "127.0.0.2");
  FakeAccountService fake({.host = "127.0.0.2", .tls = certificates, .prefix = "/api"});
  ASSERT_TRUE(fake.running());
  auto const base_url = fmt::format("https://account.quillop.test:{}/api/", fake.port());

  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  // The outer optional lets `launch_app` build the connection with `emplace`: a `BridgeClient` can
  // be moved into a new object but not assigned. Declared after `home` and `app`, it is closed
  // before the application is stopped and the folder removed.
  std::optional<std::optional<BridgeClient>> bridge;
  LaunchOptions options;
  options.environment = {
      {"QUILLOP_API_BASE_URL", base_url},
      {"QUILLOP_NET_CA_FILE", certificates.ca.string()},
      {"QUILLOP_NET_CONNECT_TO", fmt::format("account.quillop.test:{}:127.0.0.2:{}", fake.port(), fake.port())},
  };
  launch_app(home, app, bridge, std::move(options));
  auto& client = **bridge;

  // The base was given with a trailing slash and must come back without it.
  auto base = client.call("cmd_quillop_account_api_base");
  EXPECT_EQ(base.at("result"), json::value(fmt::format("https://account.quillop.test:{}/api", fake.port())));

  auto signed_out = client.call("cmd_quillop_account_status");
  ASSERT_TRUE(signed_out.at("ok").as_bool()) << json::serialize(signed_out);
  EXPECT_EQ(json::serialize(signed_out.at("result")),
            R"({"loggedIn":false,"passwordLoginEnabled":true,"wechatEnabled":true})");

  // The request carries no password, so it must fail with an error text rather than an answer of
  // another shape.
  auto refused = client.call("cmd_quillop_password_login", json::object{{"email", "a@b.c"}});
  EXPECT_FALSE(refused.at("ok").as_bool());
  EXPECT_TRUE(refused.at("error").is_string());

  std::string const password = "s3cret-pass-word";
  auto signed_in = client.call("cmd_quillop_password_login",
                               json::object{{"email", " User@Example.com "}, {"password", password}});
  ASSERT_TRUE(signed_in.at("ok").as_bool()) << json::serialize(signed_in) << day_logs(home);
  EXPECT_EQ(signed_in.at("result").at("user").at("id"), json::value("u-1"));
  auto const login = fake.requests_to("POST /api/v1/auth/password/login").at(0);
  auto const device = client.call("cmd_get_device_id");
  EXPECT_EQ(FakeAccountService::body_of(login).at("deviceId"), device.at("result"));

  auto status = client.call("cmd_quillop_account_status");
  EXPECT_EQ(status.at("result").at("loggedIn"), json::value(true));

  auto const credential = home.data() / "credentials" / "quillop-account.json";
  auto const stored = json::parse(whole_file(credential)).as_object();
  std::string const refresh_token(stored.at("refreshToken").as_string());
  // The token is taken from what the server received; `substr(7)` drops the seven characters of
  // "Bearer ".
  std::string const access_token =
      std::string(fake.requests_to("GET /api/v1/me").at(0).at("authorization").as_string()).substr(7);

  auto logout = client.call("cmd_quillop_logout");
  EXPECT_EQ(json::serialize(logout.at("result")), R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(credential));
  // With the credential gone, a second sign-out still succeeds but reports that nothing was
  // revoked.
  auto again = client.call("cmd_quillop_logout");
  EXPECT_EQ(json::serialize(again.at("result")), R"({"ok":true,"revokeFailed":true})");
  EXPECT_TRUE(eventually([&] { return day_logs(home).find("[quillop-account] logout sessionId=None revokeFailed=true") !=
                                      std::string::npos; }));
  EXPECT_NE(day_logs(home).find("[net] QUILLOP_NET_CONNECT_TO="), std::string::npos);

  // The bridge's socket lives in this folder too, so only regular files are read; the day logs are
  // among them.
  for (auto const& entry : std::filesystem::recursive_directory_iterator(home.data())) {
    if (!entry.is_regular_file()) continue;
    auto const text = whole_file(entry.path());
    EXPECT_EQ(text.find(password), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(access_token), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(refresh_token), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace quillop::integration
