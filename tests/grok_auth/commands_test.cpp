#include "grok_auth/commands.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "grok_auth/store.hpp"
#include "grok_fixture.hpp"
#include "support/command_harness.hpp"
#include "support/scratch.hpp"

namespace quillop::grok_auth {
namespace {

class GrokCommands : public GrokFixture {
 protected:
  GrokCommands() {
    harness_.app().manage(std::make_shared<GrokAuthService>(ServiceContext{.runtime = &runtime_,
                                                                           .clock = &clock_,
                                                                           .http = http_,
                                                                           .outside = fake_.outside(),
                                                                           .timings = short_timings(),
                                                                           .store_path = store_file(),
                                                                           .config_path = config_file(),
                                                                           .xai = fake_xai()}));
  }

  framework::Command const& listed(std::string_view name) const {
    for (auto const& command : commands())
      if (command.name == name) return command;
    ADD_FAILURE() << "no command " << name;
    return commands().front();
  }

  // The answer as the bridge writes it: "ok" or "error", then the value's JSON.
  std::string answered(framework::Command const& command) {
    auto result = harness_.call(command, boost::json::object());
    return result ? "ok " + boost::json::serialize(*result) : "error " + boost::json::serialize(result.error());
  }

  test_support::CommandHarness harness_{runtime_};
};

bool corrupt_copy_exists(std::filesystem::path const& folder) {
  std::error_code missing;
  for (auto const& entry : std::filesystem::directory_iterator(folder, missing))
    if (entry.path().filename().string().starts_with("grok-oauth.corrupt-")) return true;
  return false;
}

// The status answered where the call arrives is the answer the task alone gave, byte for
// byte, in every state of the store; a damaged file is still repaired, by the task.
TEST_F(GrokCommands, the_status_tried_in_place_answers_as_the_task_does_in_every_store_state) {
  auto const& status = listed("cmd_grok_auth_status");
  ASSERT_EQ(status.runs, framework::CommandRuns::in_place_or_runtime_task);
  ASSERT_NE(status.task, nullptr);
  // The command as it was: its task, every call.
  framework::Command const task_only = framework::as_runtime_task(status.name, status.task);

  GrokGrant const grant{.lineage = "s-1", .access_token = "secret-a", .refresh_token = "secret-r", .token_type = "Bearer",
                        .credential_version = 3, .endpoints = {"https://auth.x.ai/a", "https://auth.x.ai/t"}};
  auto const error = GrokAuthError::make(GrokAuthErrorCode::auth_required, "Grok 登录已失效，请重新登录");
  auto record = [this](GrokCredentialStore const& store) {
    return [this, store] { ASSERT_TRUE(store::write_store_atomic(store_file(), store)); };
  };
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string answer;
    bool repaired = false;
  };
  std::vector<Case> const cases = {
      {"no file", [] {}, R"(ok {"state":"logged_out","hasGrant":false,"verified":false})"},
      {"signed in and verified",
       record({.next_credential_version = 4,
               .grant = grant,
               .account = GrokAccountSummary{.email = "e@x.test"},
               .verified_at = "2026-12-19T10:00:00+00:00",
               .verification_state = "valid"}),
       R"(ok {"state":"valid","hasGrant":true,"verified":true,"account":{"email":"e@x.test"},"verifiedAt":"2026-12-19T10:00:00+00:00"})"},
      {"quarantined",
       record({.grant = grant, .verification_state = "auth_required", .last_auth_error = error, .quarantined = true}),
       R"(ok {"state":"auth_required","hasGrant":false,"verified":false,"lastError":{"code":"auth_required","message":"Grok 登录已失效，请重新登录","retryable":false}})"},
      {"damaged, then repaired",
       [this] {
         std::filesystem::create_directories(store_file().parent_path());
         test_support::write_file(store_file(), "{not json");
       },
       R"(ok {"state":"auth_required","hasGrant":false,"verified":false,"lastError":{"code":"store_corrupt","message":"Grok 登录凭据已损坏，请重新登录","retryable":false}})",
       true},
      {"unreadable (a folder in its place)", [this] { std::filesystem::create_directories(store_file()); },
       R"(error {"code":"internal","message":"无法读取 Grok 登录凭据","retryable":false})"},
  };
  for (auto const& c : cases) {
    std::string answers[2];
    framework::Command const* const ways[2] = {&status, &task_only};
    for (int way = 0; way < 2; ++way) {
      std::filesystem::remove_all(store_file().parent_path());
      std::filesystem::remove(config_file());
      c.prepare();
      answers[way] = answered(*ways[way]);
      EXPECT_EQ(corrupt_copy_exists(store_file().parent_path()), c.repaired) << c.name << (way == 0 ? " in place" : " task");
    }
    EXPECT_EQ(answers[0], c.answer) << c.name;
    EXPECT_EQ(answers[0], answers[1]) << c.name;
  }
}

}  // namespace
}  // namespace quillop::grok_auth
