// The staged application signs in to the fake xAI sign-in host by the device flow over TLS
// under the real host name, reached through the shared network settings; every answer goes
// through the bridge. The start-up projection publishes the state in config.json, a sign-out
// removes it, and no token, device code or ID token is left in a log, the app's output or
// config.json.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "support/fake_xai_service.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillop::integration::grok_auth_app_tests {
namespace {

namespace json = boost::json;
using test_support::FakeXaiService;

// Fixed here instead of being left to the fake, so the test has an exact value to search for in
// the application's output and files at the end.
constexpr std::string_view kDeviceCode = "device-code-4fj29x";

std::string whole_file(std::filesystem::path const& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Gives null for a file that is missing, unparsable or not an object, and for an absent key. An
// unopened file reads as empty text, which the parser reports through ec instead of throwing, so
// polls may call this before the file is ready.
json::value config_member(TemporaryHome const& home, std::string const& key) {
  auto const text = whole_file(home.data() / "config.json");
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  if (ec || !value.is_object() || !value.as_object().contains(key)) return nullptr;
  return value.at(key);
}

TEST(GrokAuthApp, signs_in_by_the_device_flow_and_out_again_over_the_bridge) {
  FakeXaiService fake;
  ASSERT_TRUE(fake.running());
  // The token answers are used in order: the first poll is told "pending" and the second gets the
  // tokens, which makes the two token requests counted further down.
  fake.script(json::object{{"deviceFields", json::object{{"device_code", kDeviceCode}, {"interval", 0}}},
                           {"tokens", json::object{{"*", json::array{"pending", "tokens"}}}}});

  TemporaryHome home;
  // A configuration that already exists: the start-up projection adds its member to it.
  home.write(".quillop/config.json", R"({"uiLanguage":"en"})");
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> bridge;
  LaunchOptions options;
  options.environment = {
      {"QUILLOP_NET_CA_FILE", fake.certificates().ca.string()},
      {"QUILLOP_NET_CONNECT_TO", fake.connect_to()},
      {"QUILLOP_XAI_CLIENT_ID", "11111111-2222-4333-8444-555555555555"},
  };
  launch_app(home, app, bridge, std::move(options));
  auto& client = **bridge;

  auto status = client.call("cmd_grok_auth_status");
  ASSERT_TRUE(status.at("ok").as_bool()) << json::serialize(status);
  EXPECT_EQ(json::serialize(status.at("result")), R"({"state":"logged_out","hasGrant":false,"verified":false})");
  // Polled because the projection need not be finished when the launch returns. A member not yet
  // written serializes as "null", so it can't pass for the empty object awaited here.
  EXPECT_TRUE(eventually([&] { return json::serialize(config_member(home, "providerVerifyStatus")) == "{}"; }))
      << day_logs(home);
  EXPECT_EQ(config_member(home, "uiLanguage"), json::value("en"));

  auto started = client.call("cmd_grok_login_start");
  ASSERT_TRUE(started.at("ok").as_bool()) << json::serialize(started) << day_logs(home);
  auto const view = started.at("result").as_object();
  EXPECT_EQ(view.at("status"), json::value("waiting"));
  // The fake offers an interval of 0, yet the view shows 1: a zero interval is raised and not
  // passed on as it came.
  EXPECT_EQ(view.at("pollIntervalSeconds"), json::value(1));
  EXPECT_FALSE(view.contains("deviceCode"));
  std::string const session_id(view.at("sessionId").as_string());
  // Starting again while a sign-in waits joins that sign-in: the same session id comes back and
  // the host has seen a single device code request.
  auto again = client.call("cmd_grok_login_start");
  EXPECT_EQ(again.at("result").at("sessionId"), json::value(session_id));
  EXPECT_EQ(fake.requests_to("POST /oauth2/device/code").size(), 1u);

  json::object validating;
  // A refused answer only means another try. The last good view stays in validating, both for the
  // failure message and for the check after the loop.
  EXPECT_TRUE(eventually([&] {
    auto answer = client.call("cmd_grok_login_status", json::object{{"sessionId", session_id}});
    if (!answer.at("ok").as_bool()) return false;
    validating = answer.at("result").as_object();
    return validating.at("status") == "validating";
  })) << json::serialize(validating) << day_logs(home);
  EXPECT_FALSE(validating.contains("userCode"));
  auto const device_request = fake.requests_to("POST /oauth2/device/code").at(0);
  EXPECT_EQ(device_request.at("userAgent"), json::value("Quillop/1.25.3 Grok OAuth"));
  EXPECT_EQ(fake.requests_to("POST /oauth2/token").size(), 2u);

  auto const store = home.data() / "credentials" / "grok-oauth.json";
  // Zeroed structs would compare as mode 0 if stat failed, hence the fatal checks first. The mask
  // 0777 drops the file type bits, leaving owner-only access: 0600 for the file, 0700 for its
  // folder.
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(store.c_str(), &file), 0);
  ASSERT_EQ(::stat(store.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  auto const stored = json::parse(whole_file(store)).as_object();
  // The grant's lineage is the id of the sign-in session that obtained it.
  EXPECT_EQ(stored.at("grant").at("lineage"), json::value(session_id));
  // The tokens are copied now because signing out takes the grant out of this file, and the final
  // search needs their values.
  std::string const access_token(stored.at("grant").at("accessToken").as_string());
  std::string const refresh_token(stored.at("grant").at("refreshToken").as_string());
  std::string const id_token(stored.at("grant").at("idToken").as_string());
  // The entry has to be seen before the sign-out; otherwise the later check that it is gone would
  // pass even if it had never been published.
  EXPECT_TRUE(eventually([&] {
    auto statuses = config_member(home, "providerVerifyStatus");
    return statuses.is_object() && statuses.as_object().contains("xai-sub");
  }));

  status = client.call("cmd_grok_auth_status");
  EXPECT_EQ(json::serialize(status.at("result")),
            R"({"state":"validating","hasGrant":true,"verified":false,"account":{"email":"user@x.test","displayName":"grokker"}})");

  // An id that was never issued is an error that can't be retried, whereas the real session, asked
  // for after the sign-out, still answers with a status.
  auto unknown = client.call("cmd_grok_login_status", json::object{{"sessionId", "nope"}});
  EXPECT_FALSE(unknown.at("ok").as_bool());
  EXPECT_EQ(json::serialize(unknown.at("error")),
            R"({"code":"login_expired","message":"Grok 登录会话不存在或已过期","retryable":false})");

  auto logout = client.call("cmd_grok_logout");
  ASSERT_TRUE(logout.at("ok").as_bool()) << json::serialize(logout);
  EXPECT_TRUE(logout.at("result").is_null());
  // The configuration is read just once on the next line, without polling, so the event is awaited
  // first.
  EXPECT_TRUE(client.wait_for_event("agent:config-changed", std::chrono::seconds(30)));
  EXPECT_FALSE(config_member(home, "providerVerifyStatus").as_object().contains("xai-sub"));
  // Signing out keeps the file and drops only the grant. The version counter stays in it at 3. The
  // comparison is byte for byte, so a leftover member or a changed layout fails it.
  EXPECT_EQ(whole_file(store), "{\n  \"schemaVersion\": 1,\n  \"nextCredentialVersion\": 3,\n  \"quarantined\": false\n}");
  auto after = client.call("cmd_grok_login_status", json::object{{"sessionId", session_id}});
  EXPECT_EQ(after.at("result").at("status"), json::value("cancelled"));

  // Stopped before the search so that whatever the application writes while shutting down is
  // searched as well.
  app->stop();
  std::vector<std::string> const secrets = {access_token, refresh_token, id_token, std::string(kDeviceCode)};
  for (auto const& secret : secrets) {
    EXPECT_EQ(app->output().find(secret), std::string::npos);
    EXPECT_EQ(app->errors().find(secret), std::string::npos);
  }
  // The walk includes the credential file itself, which must be free of tokens too now that its
  // grant is gone.
  for (auto const& entry : std::filesystem::recursive_directory_iterator(home.data())) {
    if (!entry.is_regular_file()) continue;
    auto const text = whole_file(entry.path());
    for (auto const& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace quillop::integration::grok_auth_app_tests
