/*
 * Checks how the install state of the managed runtime and its sign-in status are kept in the
 * config file and corrected against the disk. A typical test puts a config in place, calls
 * current_status_blocking, persist_status or persist_install_state, and reads the file back
 * through config(). Reading the status is also a write, because current_status_blocking stores the
 * install state it returns. No test here moves the manual clock, so expected times can be spelled
 * out as literals.
 */
#include "managed_codex/status.hpp"

#include "json/json.hpp"
#include "managed_codex/lookup.hpp"
#include "managed_codex_fixture.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>

namespace quillop::managed_codex {
namespace {

using testing::ManagedCodexTest;
namespace bj = boost::json;

class StatusStore : public ManagedCodexTest {
 protected:
  // The version and platform have to match what the code under test expects, or the state is
  // dropped as stale whatever its age. installedVersion stays unset, which agrees with a disk that
  // has no runtime.
  ManagedCodexRuntimeInstallState downloading(std::string last_checked) const {
    return ManagedCodexRuntimeInstallState{.status = "downloading",
                                           .usable = false,
                                           .requiredVersion = "0.146.0",
                                           .platform = "linux-x64",
                                           .lastCheckedAt = std::move(last_checked),
                                           .downloadedBytes = 10,
                                           .totalBytes = 100,
                                           .progressPercent = 10};
  }
  // Without verified_at, a verdict drawn from this state takes the clock's time instead, as the
  // plain "valid" and "invalid" steps below show.
  static ManagedCodexAuthState auth(std::string status, std::optional<std::string> verified_at = {}) {
    return ManagedCodexAuthState{.status = std::move(status), .verifiedAt = std::move(verified_at)};
  }
};

TEST_F(StatusStore, the_first_status_creates_the_three_keys_and_keeps_the_others) {
  write_config(R"({"theme":"dark","providerVerifyStatus":{"other":{"status":"valid"}},"agents":[]})");
  auto const view = current_status_blocking(context());
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->runtimeInstall.status, "not-installed");
  EXPECT_EQ(view->runtimeInstall.platform, "linux-x64");
  EXPECT_EQ(view->auth.status, "unknown");
  EXPECT_EQ(view->codexHome, codex_home_folder().string());
  EXPECT_EQ(view->runtimePath, std::nullopt);
  auto const stored = config().as_object();
  EXPECT_EQ(stored.at("managedCodexRuntimeInstall").at("status"), "not-installed");
  // An absent count is stored as an explicit null; were the key left out, at() would throw.
  EXPECT_EQ(stored.at("managedCodexRuntimeInstall").at("downloadedBytes"), nullptr);
  // Both sides are parsed JSON, so the order of members does not matter, but an extra or missing
  // one fails.
  EXPECT_EQ(stored.at("managedCodexAuth"), bj::parse(quillop::json::to_text(auth("unknown"))));
  EXPECT_EQ(stored.at("providerVerifyStatus"), bj::parse(R"({"other":{"status":"valid"}})"));
  EXPECT_EQ(stored.at("agents"), bj::array());
  EXPECT_FALSE(std::filesystem::exists(data() / "config.json.bak"));
}

// The steps build on one another, since the config is not reset between them. "unknown" and
// "logging-in" leave the stored verdict as it was: none at first, later the T1 or T2 one. "valid"
// writes a valid verdict, while "logged-out", "error" and "invalid" write an invalid one that
// drops accountEmail.
TEST_F(StatusStore, the_provider_verdict_follows_the_sign_in_status) {
  struct Step {
    ManagedCodexAuthState auth;
    char const* verdict;  // "codex-sub" afterwards, or "absent"
  };
  Step const steps[] = {
      {auth("unknown"), "absent"},
      {auth("logging-in"), "absent"},
      {ManagedCodexAuthState{.status = "valid", .authMethod = "chatgpt", .accountEmail = "a@b.test", .verifiedAt = "T1"},
       R"({"status":"valid","verifiedAt":"T1","accountEmail":"a@b.test"})"},
      {auth("unknown"), R"({"status":"valid","verifiedAt":"T1","accountEmail":"a@b.test"})"},
      {auth("logged-out", "T2"), R"({"status":"invalid","verifiedAt":"T2"})"},
      {auth("logging-in"), R"({"status":"invalid","verifiedAt":"T2"})"},
      {auth("valid"), R"({"status":"valid","verifiedAt":"2023-11-14T22:13:20+00:00","accountEmail":null})"},
      {auth("error", "T3"), R"({"status":"invalid","verifiedAt":"T3"})"},
      {auth("invalid"), R"({"status":"invalid","verifiedAt":"2023-11-14T22:13:20+00:00"})"},
  };
  for (auto const& step : steps) {
    ASSERT_TRUE(persist_status(runtime_install_state(clock_), step.auth, clock_));
    auto const verdicts = config().at("providerVerifyStatus").as_object();
    // The string_view makes this a comparison of text; two char pointers would be compared by
    // address.
    if (std::string_view(step.verdict) == "absent") {
      EXPECT_FALSE(verdicts.contains("codex-sub")) << step.auth.status;
    } else {
      EXPECT_EQ(verdicts.at("codex-sub"), bj::parse(step.verdict)) << step.auth.status;
    }
  }
}

TEST_F(StatusStore, a_file_whose_top_level_is_no_object_becomes_one_with_only_these_keys) {
  write_config("[1,2]");
  ASSERT_TRUE(persist_status(runtime_install_state(clock_), auth("unknown"), clock_));
  // A copy, so erasing the theme keys below leaves the file alone.
  auto stored = config().as_object();
  // The configuration writer brings the theme keys of every object it writes.
  for (auto const* theme_key : {"appearanceMode", "themeId", "themeSelectionExplicit"}) stored.erase(theme_key);
  std::vector<std::string> keys;
  for (auto const& member : stored) keys.emplace_back(member.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"managedCodexAuth", "managedCodexRuntimeInstall", "providerVerifyStatus"}));
}

TEST_F(StatusStore, a_write_reconciles_the_install_state_with_the_disk) {
  // Not installed on disk: a download for no installed version agrees with it and is kept.
  ASSERT_TRUE(persist_install_state(downloading("2023-11-14T22:00:00+00:00"), clock_));
  EXPECT_EQ(config().at("managedCodexRuntimeInstall").at("status"), "downloading");
  // This download claims 0.145.0 is already installed while the disk has nothing, so the two
  // disagree and the state from the disk is stored instead.
  auto other_version = downloading("2023-11-14T22:00:00+00:00");
  other_version.installedVersion = "0.145.0";
  ASSERT_TRUE(persist_install_state(other_version, clock_));
  EXPECT_EQ(config().at("managedCodexRuntimeInstall").at("status"), "not-installed");

  // From here the disk holds a runtime, and the same download that was kept above now contradicts
  // it.
  plant();
  ASSERT_TRUE(persist_install_state(downloading("2023-11-14T22:00:00+00:00"), clock_));
  EXPECT_EQ(config().at("managedCodexRuntimeInstall").at("status"), "installed") << "the disk says installed";
  EXPECT_FALSE(config().as_object().contains("managedCodexAuth")) << "the progress write sets the install state alone";
}

TEST_F(StatusStore, a_stored_download_is_shown_while_it_is_fresh) {
  struct Case {
    char const* name;
    std::function<void(StatusStore&)> arrange;
    char const* shown;
  };
  // The state is captured by value because the returned function runs later, when the loop reaches
  // its case.
  auto store = [](ManagedCodexRuntimeInstallState state) {
    return [state](StatusStore& test) {
      auto config = bj::object{{"managedCodexRuntimeInstall", quillop::json::to_value(state)}};
      test.write_config(bj::serialize(config));
    };
  };
  // Starts from a state exactly 1800 s old, which is still shown, so the changed field alone must
  // cause the refusal. The change runs at once, while the table is being built.
  auto edited = [&](std::function<void(ManagedCodexRuntimeInstallState&)> change) {
    auto state = downloading("2023-11-14T21:43:20+00:00");
    change(state);
    return store(state);
  };
  // The manual clock's wall time is 2023-11-14T22:13:20Z.
  Case const cases[] = {
      {"exactly 1800 s old", store(downloading("2023-11-14T21:43:20+00:00")), "downloading"},
      {"1801 s old", store(downloading("2023-11-14T21:43:19+00:00")), "not-installed"},
      {"another offset, fresh", store(downloading("2023-11-14T23:00:00+01:00")), "downloading"},
      {"in the future", store(downloading("2023-11-15T00:00:00+00:00")), "downloading"},
      {"not a time", store(downloading("yesterday")), "not-installed"},
      {"another platform", edited([](auto& s) { s.platform = "darwin-arm64"; }), "not-installed"},
      {"another version", edited([](auto& s) { s.requiredVersion = "0.147.0"; }), "not-installed"},
      {"not downloading", edited([](auto& s) { s.status = "error"; }), "not-installed"},
      {"unreadable", [](StatusStore& test) { test.write_config(R"({"managedCodexRuntimeInstall":{"usable":"yes"}})"); },
       "not-installed"},
      {"installed on disk",
       [&](StatusStore& test) {
         // Twenty seconds old and therefore fresh, so it is the planted runtime that overrules it.
         store(downloading("2023-11-14T22:13:00+00:00"))(test);
         test.plant();
       },
       "installed"},
  };
  for (auto const& c : cases) {
    // Removes the config the previous case left, so a case cannot pass on an earlier state.
    std::filesystem::remove_all(data());
    c.arrange(*this);
    auto const view = current_status_blocking(context());
    ASSERT_TRUE(view) << c.name << ": " << view.error();
    EXPECT_EQ(view->runtimeInstall.status, c.shown) << c.name;
    // The corrected state must reach the file too, not just the returned view.
    EXPECT_EQ(config().at("managedCodexRuntimeInstall").at("status"), c.shown) << c.name;
  }
}

TEST_F(StatusStore, an_unchanged_download_state_rewrites_nothing) {
  auto const state = downloading("2023-11-14T22:13:00+00:00");
  auto const text = bj::serialize(bj::object{{"managedCodexAuth", quillop::json::to_value(auth("unknown"))},
                                             {"managedCodexRuntimeInstall", quillop::json::to_value(state)},
                                             {"providerVerifyStatus", bj::object()}});
  write_config(text);
  auto const before = std::filesystem::last_write_time(config_file());
  // Moves the file time back an hour, so a rewrite shows even where file times are coarse or the
  // test runs within one tick.
  std::filesystem::last_write_time(config_file(), before - std::chrono::hours(1));
  ASSERT_TRUE(persist_status(state, auth("unknown"), clock_));
  EXPECT_EQ(std::filesystem::last_write_time(config_file()), before - std::chrono::hours(1));
  // The counterpart to the check above: a state that differs does move the file time, so an
  // unmoved time really means no write.
  ASSERT_TRUE(persist_status(runtime_install_state(clock_), auth("unknown"), clock_));
  EXPECT_NE(std::filesystem::last_write_time(config_file()), before - std::chrono::hours(1))
      << "a state derived from the disk carries a new time";
}

TEST_F(StatusStore, without_a_home_folder_the_status_is_the_home_error) {
  // Declared before context() is called, so building the context and reading the status both
  // happen without HOME.
  test_support::ScopedVariable no_home("HOME", std::nullopt);
  auto const view = current_status_blocking(context());
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), kNoHomeText);
}

}  // namespace
}  // namespace quillop::managed_codex
