// A sign-in completion killed anywhere (SIGKILL) never leaves a partial credential file or
// config.json: a child process stores a new grant and projects it in a loop, as the manager's
// completion does, while the test reads both files without a lock and kills the child once
// it has reached a randomly chosen credential version. The next child breaks the dead
// holder's lock folders at once and goes on from the files.
#include "grok_auth/manager.hpp"
#include "grok_auth/store.hpp"
#include "config/config_io.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

namespace quillop::grok_auth {
namespace {

[[noreturn]] void complete_forever(std::filesystem::path const& store_path, std::filesystem::path const& config_path) {
  // A kill between making a lock folder and writing its owner leaves an ownerless lock, which
  // waits out its stale age; short ones keep the rounds quick.
  fs::file_lock::FileLockOptions const options{.timeout = std::chrono::seconds(10),
                                               .stale_after = std::chrono::milliseconds(300),
                                               .poll = std::chrono::milliseconds(5)};
  ValidatedOauthEndpoints const endpoints{"https://auth.x.ai/a", "https://auth.x.ai/t"};
  for (std::uint64_t step = 0;; ++step) {
    TokenResponse token{.access_token = "at-" + std::to_string(step), .refresh_token = "rt-" + std::to_string(step)};
    auto stored = store_new_grant_blocking(store_path, options, std::move(token), endpoints, "s-" + std::to_string(step),
                                           time::now());
    if (!stored) ::_exit(2);
    if (!persist_provider_projection_blocking(store_path, config_path, options, time::now(), options)) ::_exit(3);
  }
}

TEST(GrokCrash, a_completion_killed_anywhere_leaves_both_files_whole) {
  test_support::ScratchDir home;
  auto const store_path = home / "credentials" / "grok-oauth.json";
  auto const config_path = home / "config.json";
  test_support::write_file(config_path, R"({"uiLanguage":"en","providerVerifyStatus":{"other":{"status":"valid"}}})");
  std::mt19937 random(20261219);
  std::uint64_t completed = 0;
  while (completed < 50) {
    auto const target = completed + 1 + random() % 4;
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) complete_forever(store_path, config_path);
    for (;;) {
      int early = 0;
      ASSERT_EQ(::waitpid(child, &early, WNOHANG), 0) << "the writer stopped by itself with " << WEXITSTATUS(early);
      auto record = store::read_store(store_path);
      ASSERT_TRUE(record) << record.error().message;
      ASSERT_TRUE(config::config_io::read_config_json(config_path));
      if (record->grant && record->grant->credential_version >= target) break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
    auto record = store::read_store(store_path);
    ASSERT_TRUE(record) << record.error().message;
    ASSERT_TRUE(record->grant);
    EXPECT_EQ(record->next_credential_version, record->grant->credential_version + 1);
    EXPECT_GT(record->grant->credential_version, completed);
    completed = record->grant->credential_version;
    auto config = config::config_io::read_config_json(config_path);
    ASSERT_TRUE(config) << config.error();
    auto const& statuses = config->at("providerVerifyStatus").as_object();
    EXPECT_TRUE(statuses.contains("other"));
    EXPECT_EQ(config->at("uiLanguage"), "en");
  }
}

}  // namespace
}  // namespace quillop::grok_auth
