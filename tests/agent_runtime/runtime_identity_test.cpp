// Runtime identities: the constructor's normalisation, the agent and session rules over
// parsed documents, the file readers under the test program's scratch HOME, and the drift
// check with its log line.
#include "agent_runtime/runtime_identity.hpp"

#include "identity/data_folder.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fstream>

namespace quillop::agent_runtime::runtime_identity {
namespace {

using Opt = std::optional<std::string>;

struct Expected {
  std::string runtime;
  Opt source;
};

void expect_identity(std::optional<RuntimeIdentity> const& got, std::optional<Expected> const& want,
                     std::string const& name) {
  ASSERT_EQ(got.has_value(), want.has_value()) << name;
  if (!want) return;
  EXPECT_EQ(got->runtime(), want->runtime) << name;
  EXPECT_EQ(got->runtime_source(), want->source) << name;
}

TEST(RuntimeIdentity, make_normalises_the_pair) {
  struct Case {
    std::string name;
    Opt runtime, source;
    Expected want;
  } const cases[] = {
      {"nothing", {}, {}, {"builtin", {}}},
      {"empty runtime", "", "system-cli", {"builtin", {}}},
      {"builtin drops a source", "builtin", "system-cli", {"builtin", {}}},
      {"managed wins over any runtime",
       "builtin",
       "managed-provider",
       {"codex", "managed-provider"}},
      {"managed without runtime", {}, "managed-provider", {"codex", "managed-provider"}},
      {"other runtime without source", "codex", {}, {"codex", "system-cli"}},
      {"unknown source becomes system-cli", "gemini", "elsewhere", {"gemini", "system-cli"}},
  };
  for (auto const& c : cases)
    expect_identity(RuntimeIdentity::make(c.runtime, c.source), c.want, c.name);
}

TEST(RuntimeIdentity, source_label_reduces_runtime_and_source) {
  EXPECT_EQ(source_label(std::nullopt, std::nullopt), "builtin");
  EXPECT_EQ(source_label(std::string_view(""), std::string_view("managed-provider")), "builtin");
  EXPECT_EQ(source_label(std::string_view("codex"), std::string_view("managed-provider")),
            "managed-provider");
  EXPECT_EQ(source_label(std::string_view("codex"), std::string_view("other")), "system-cli");
  EXPECT_EQ(source_label(std::string_view("codex"), std::nullopt), "system-cli");
}

boost::json::value ready_config() {
  return boost::json::parse(R"({
    "managedCodexProviderDevGate": true,
    "managedCodexRuntimeInstall": {"usable": true},
    "disabledProviderIds": ["other"],
    "managedCodexAuth": {"status": "valid", "authMethod": "chatgpt"}})");
}

TEST(RuntimeIdentity, managed_provider_needs_every_condition) {
  EXPECT_TRUE(managed_codex_provider_ready(ready_config()));
  struct Case {
    std::string name;
    char const* pointer;
    boost::json::value replacement;
  } const cases[] = {
      {"gate is a text", "/managedCodexProviderDevGate", "true"},
      {"gate false", "/managedCodexProviderDevGate", false},
      {"install not usable", "/managedCodexRuntimeInstall/usable", false},
      {"provider disabled", "/disabledProviderIds", boost::json::array{"codex-sub"}},
      {"sign-in expired", "/managedCodexAuth/status", "expired"},
      {"unknown method", "/managedCodexAuth/authMethod", "password"},
  };
  for (auto const& c : cases) {
    auto config = ready_config();
    config.at_pointer(c.pointer) = c.replacement;
    EXPECT_FALSE(managed_codex_provider_ready(config)) << c.name;
  }
  auto access_token = ready_config();
  access_token.at_pointer("/managedCodexAuth/authMethod") = "access-token";
  EXPECT_TRUE(managed_codex_provider_ready(access_token));
  auto no_list = ready_config();
  no_list.as_object().erase("disabledProviderIds");
  EXPECT_TRUE(managed_codex_provider_ready(no_list));
}

TEST(RuntimeIdentity, default_runtime_is_only_codex) {
  EXPECT_EQ(default_runtime_from_cfg(boost::json::parse(R"({"defaultRuntime":"codex"})")), "codex");
  EXPECT_EQ(default_runtime_from_cfg(boost::json::parse(R"({"defaultRuntime":"gemini"})")),
            std::nullopt);
  EXPECT_EQ(default_runtime_from_cfg(boost::json::parse(R"([1])")), std::nullopt);
}

TEST(RuntimeIdentity, agent_rules_follow_the_configuration) {
  auto with = [](std::string agents, bool ready, Opt default_runtime) {
    auto config = ready ? ready_config() : boost::json::value(boost::json::object{});
    config.as_object()["agents"] = boost::json::parse(agents);
    if (default_runtime) config.as_object()["defaultRuntime"] = *default_runtime;
    return config;
  };
  struct Case {
    std::string name;
    boost::json::value config;
    std::string workspace;
    std::optional<Expected> want;
  } const cases[] = {
      {"managed runtime configured without readiness",
       with(
           R"([{"workspacePath":"/w","runtime":"codex","runtimeConfig":{"source":"managed-provider"}}])",
           false, {}),
       "/w", Expected{"codex", "managed-provider"}},
      {"codex-sub with readiness",
       with(R"([{"workspacePath":"/w","providerId":"codex-sub"}])", true, {}), "/w",
       Expected{"codex", "managed-provider"}},
      {"codex-sub without readiness falls back to the default",
       with(R"([{"workspacePath":"/w","providerId":"codex-sub"}])", false, "codex"), "/w",
       Expected{"codex", "system-cli"}},
      {"codex-sub without readiness and default",
       with(R"([{"workspacePath":"/w","providerId":"codex-sub"}])", false, {}), "/w", std::nullopt},
      {"builtin with default codex",
       with(R"([{"workspacePath":"/w","runtime":"builtin"}])", false, "codex"), "/w",
       Expected{"codex", "system-cli"}},
      {"builtin with another default",
       with(R"([{"workspacePath":"/w","runtime":"builtin"}])", false, "x"), "/w", std::nullopt},
      {"cli runtime with an odd source",
       with(R"([{"workspacePath":"/w","runtime":"gemini","runtimeConfig":{"source":5}}])", false,
            {}),
       "/w", Expected{"gemini", "system-cli"}},
      {"trailing slash matches", with(R"([{"workspacePath":"/w/","runtime":"codex"}])", false, {}),
       "/w", Expected{"codex", "system-cli"}},
      {"other workspaces are passed over",
       with(R"([{"workspacePath":"/a","runtime":"x"},{"workspacePath":"/w","runtime":"codex"}])",
            false, {}),
       "/w", Expected{"codex", "system-cli"}},
      {"an entry without a text path ends the search",
       with(R"([{"workspacePath":7},{"workspacePath":"/w","runtime":"codex"}])", false, {}), "/w",
       std::nullopt},
      {"no matching agent", with(R"([{"workspacePath":"/a","runtime":"codex"}])", false, "codex"),
       "/w", std::nullopt},
      {"agents not an array", boost::json::parse(R"({"agents":{}})"), "/w", std::nullopt},
  };
  for (auto const& c : cases)
    expect_identity(agent_runtime_identity_in(c.config, c.workspace), c.want, c.name);
}

TEST(RuntimeIdentity, session_rules_read_the_first_exact_entry) {
  auto sessions = boost::json::parse(R"([
    "not an object",
    {"id": "managed", "runtime": "builtin", "runtimeSource": "managed-provider"},
    {"id": "plain", "runtimeSource": "system-cli"},
    {"id": "cli", "runtime": "codex", "runtimeSource": 3},
    {"id": "cli", "runtime": "other"},
    {"id": "odd", "runtime": 5}])");
  struct Case {
    std::string id;
    std::optional<Expected> want;
  } const cases[] = {
      {"managed", Expected{"codex", "managed-provider"}},
      {"plain", Expected{"builtin", {}}},
      {"cli", Expected{"codex", "system-cli"}},
      {"odd", Expected{"builtin", {}}},
      {"missing", std::nullopt},
      {"CLI", std::nullopt},
  };
  for (auto const& c : cases)
    expect_identity(session_runtime_identity_in(sessions, c.id), c.want, c.id);
  EXPECT_FALSE(session_runtime_identity_in(boost::json::parse(R"({"id":"x"})"), "x"));
}

// The readers use the data folder of the program's scratch HOME.
class IdentityFiles : public ::testing::Test {
 protected:
  void TearDown() override {
    std::filesystem::remove(dir / "config.json");
    std::filesystem::remove(dir / "sessions.json");
  }
  void write(std::string const& name, std::string const& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  std::filesystem::path dir = *identity::quillop_data_dir();
};

TEST_F(IdentityFiles, readers_skip_a_byte_order_mark_and_treat_misses_as_nothing) {
  EXPECT_FALSE(resolve_agent_runtime_identity_from_config("/w"));
  EXPECT_FALSE(resolve_session_runtime_identity_full("s1"));

  write("config.json",
        "\xEF\xBB\xBF{\"agents\":[{\"workspacePath\":\"/w\",\"runtime\":\"codex\"}]}");
  write("sessions.json", "\xEF\xBB\xBF[{\"id\":\"s1\",\"runtime\":\"codex\"}]");
  expect_identity(resolve_agent_runtime_identity_from_config("/w"), Expected{"codex", "system-cli"},
                  "agent");
  EXPECT_EQ(resolve_agent_runtime_from_config("/w"), "codex");
  expect_identity(resolve_session_runtime_identity_full("s1"), Expected{"codex", "system-cli"},
                  "session");

  write("config.json", "{\"agents\":[");
  write("sessions.json", "");
  EXPECT_FALSE(resolve_agent_runtime_identity_from_config("/w"));
  EXPECT_FALSE(resolve_session_runtime_identity_full("s1"));
}

TEST_F(IdentityFiles, no_home_folder_means_no_identity) {
  write("sessions.json", R"([{"id":"s1","runtime":"codex"}])");
  std::string const home = std::getenv("HOME");
  ::unsetenv("HOME");
  auto found = resolve_session_runtime_identity_full("s1");
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_FALSE(found);
  EXPECT_TRUE(resolve_session_runtime_identity_full("s1"));
}

TEST(RuntimeIdentity, drift_check_compares_runtime_and_label) {
  test_support::LogCapture log;
  auto cli = RuntimeIdentity::make("codex", "system-cli");
  auto managed = RuntimeIdentity::make("codex", "managed-provider");
  auto builtin = RuntimeIdentity::make(std::nullopt, std::nullopt);
  using V = std::optional<std::string_view>;
  EXPECT_TRUE(
      validate_sidecar_runtime_invariant("s", cli, V("codex"), V("system-cli"), "reuse-starting"));
  EXPECT_TRUE(
      validate_sidecar_runtime_invariant("s", cli, V("codex"), V("anything"), "reuse-starting"));
  EXPECT_TRUE(validate_sidecar_runtime_invariant("s", builtin, std::nullopt, std::nullopt,
                                                 "reuse-starting"));
  EXPECT_TRUE(
      validate_sidecar_runtime_invariant("s", builtin, V(""), V("system-cli"), "reuse-starting"));
  EXPECT_TRUE(log.lines().empty());

  auto drift = validate_sidecar_runtime_invariant("s", managed, V("codex"), V("system-cli"),
                                                  "reuse-http-healthy");
  ASSERT_FALSE(drift);
  std::string const text =
      "session=s site=reuse-http-healthy sidecar_runtime=codex sidecar_runtime_source=system-cli "
      "expected_runtime=codex expected_runtime_source=managed-provider";
  EXPECT_EQ(drift.error(), text);
  EXPECT_EQ(log.level_of("[sidecar][runtime-drift-on-reuse] " + text + " \u2014 rejecting reuse"),
            log::LogLevel::error);

  auto other =
      validate_sidecar_runtime_invariant("s", cli, std::nullopt, std::nullopt, "reuse-starting");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "session=s site=reuse-starting sidecar_runtime=builtin sidecar_runtime_source=builtin "
            "expected_runtime=codex expected_runtime_source=system-cli");
}

}  // namespace
}  // namespace quillop::agent_runtime::runtime_identity
