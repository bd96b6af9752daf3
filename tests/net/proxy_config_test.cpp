/*
 * Checks how proxy settings stored in config.json decide which proxy a client or a child process
 * uses. The fixture removes the file and the proxy variables, and each test then writes the file
 * or sets variables and calls the reading, building or child functions. The tests follow the
 * settings along their path: parsing, the scope rule for general requests and providers, the proxy
 * URL, then client settings or a list of environment changes. Where the rule does not apply, the
 * inherited environment is used; where it applies but the settings are invalid, clients fail and
 * children start without a proxy.
 */
#include "net/proxy_config.hpp"

#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "net/local_http.hpp"
#include "process/spawn.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable. child_view walks it to get the
// environment as it is at the time of the call, with the scoped variables in place.
extern char** environ;

namespace quillop::net::proxy_config {
namespace {

using log::LogLevel;
using test_support::LogCapture;
using test_support::ScopedVariable;

// The tests write the very file that the code under test opens, and the expected log lines quote
// this same path.
std::filesystem::path config_path() {
  return *identity::quillop_data_dir() / "config.json";
}

// Every test starts with no config.json and none of the proxy variables, whatever the machine
// running the tests has set; `parent` sets the ones a case gives this program.
class ProxyConfigTest : public ::testing::Test {
 protected:
  // Passing nullopt unsets a variable for as long as its ScopedVariable lives, so the objects are
  // kept in cleared_. The temporary string gives a terminated name and lasts until make_unique has
  // returned.
  ProxyConfigTest() {
    for (auto name : proxy_variables)
      cleared_.push_back(std::make_unique<ScopedVariable>(std::string(name).c_str(), std::nullopt));
    std::filesystem::remove(config_path());
  }
  ~ProxyConfigTest() override { std::filesystem::remove(config_path()); }

  // The stream closes when the function returns, so the whole text is on disk before the caller
  // reads the settings. Truncating lets a test write the file several times.
  static void write_config(std::string const& text) {
    std::ofstream out(config_path(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Puts the settings next to an unrelated member, as in a file shared with other preferences. The
  // argument must be a complete JSON value because it is pasted in as it stands.
  static void write_settings(std::string const& settings) {
    write_config(R"({"theme":"dark","proxySettings":)" + settings + "}");
  }

  // The value lasts until the fixture is destroyed. A loop whose cases need different variables
  // has to hold its own ScopedVariable objects, or one case would leak into the next.
  void parent(char const* name, std::string value) {
    cleared_.push_back(std::make_unique<ScopedVariable>(name, std::move(value)));
  }

  // The child's environment after `changes`, from this program's own.
  static std::map<std::string, std::string> child_view(std::vector<std::string> const& changes) {
    std::vector<std::string> base;
    for (char** entry = environ; *entry != nullptr; ++entry) base.emplace_back(*entry);
    std::map<std::string, std::string> view;
    for (auto const& entry : process::child_environment(std::move(base), changes)) {
      // Splits at the first equals sign, so a value that contains one stays whole.
      auto const equals = entry.find('=');
      view[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return view;
  }

 private:
  // Holds the variables unset by the constructor as well as those set through parent.
  std::vector<std::unique_ptr<ScopedVariable>> cleared_;
};

TEST_F(ProxyConfigTest, reads_the_stored_settings_and_nothing_from_a_file_without_them) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no config.json
    bool settings;
    std::optional<std::string> error_line;  // an ERROR line beginning so
  };
  std::string const invalid = "[proxy_config] Invalid JSON in \"" + config_path().string() + "\": ";
  // A missing or null member means no settings and is silent, while a present but malformed one is
  // an error. Of the members, `enabled` has to be there; unknown ones are ignored. Port 70000 is
  // refused while parsing since it is above 65535, whereas port 0 parses and is refused later,
  // when the URL is built.
  std::vector<Case> const cases = {
      {"no file", std::nullopt, false, std::nullopt},
      {"no member", R"({"theme":"dark"})", false, std::nullopt},
      {"null member", R"({"proxySettings":null})", false, std::nullopt},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"proxySettings":{"enabled":true}})",
       true, std::nullopt},
      {"unknown members inside", R"({"proxySettings":{"enabled":false,"user":"x"}})", true,
       std::nullopt},
      {"enabled missing", R"({"proxySettings":{"port":1}})", false,
       invalid + "missing field `enabled`"},
      {"enabled a string", R"({"proxySettings":{"enabled":"yes"}})", false,
       invalid + "invalid type"},
      {"port too large", R"({"proxySettings":{"enabled":true,"port":70000}})", false,
       invalid + "invalid value"},
      {"mode in capitals", R"({"proxySettings":{"enabled":true,"scope":{"mode":"ALL"}}})", false,
       invalid + "unknown variant `ALL`"},
      {"provider ids not strings",
       R"({"proxySettings":{"enabled":true,"scope":{"mode":"custom","providerIds":[1]}}})", false,
       invalid + "invalid type"},
      {"not JSON", R"({"proxySettings":)", false, invalid},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_path());
    if (c.file) write_config(*c.file);
    // A fresh capture for each case, started after the file is written, so that it holds the lines
    // of this one read.
    LogCapture log;
    EXPECT_EQ(read_proxy_settings_from_disk().has_value(), c.settings);
    if (c.error_line) {
      auto const lines = log.starting_with(*c.error_line);
      ASSERT_EQ(lines.size(), 1u) << "no line begins " << *c.error_line;
      EXPECT_EQ(log.level_of(*c.error_line), LogLevel::error);
      EXPECT_TRUE(lines[0].ends_with(". Please check the configuration file format.")) << lines[0];
    } else {
      // The message after << is evaluated only when the expectation fails, so front() is not
      // called on an empty list.
      EXPECT_TRUE(log.lines().empty()) << log.lines().front().second;
    }
  }
}

TEST_F(ProxyConfigTest, an_unreadable_file_is_a_warning_and_no_settings) {
  // A folder in the file's place cannot be read as a file even by root, which would pass over
  // permission bits.
  std::filesystem::create_directory(config_path());
  LogCapture log;
  EXPECT_FALSE(read_proxy_settings_from_disk().has_value());
  std::filesystem::remove(config_path());
  auto const prefix =
      "[proxy_config] Failed to read config file \"" + config_path().string() + "\": ";
  ASSERT_EQ(log.starting_with(prefix).size(), 1u);
  EXPECT_EQ(log.level_of(prefix), LogLevel::warn);
  EXPECT_TRUE(log.starting_with(prefix)[0].ends_with(". Check file permissions."));
}

TEST_F(ProxyConfigTest, decides_for_general_requests_and_each_provider) {
  // One row gives the expected decision for general requests and for four spellings of a provider
  // id, all against the same file.
  struct Case {
    std::string name;
    std::optional<std::string> settings;  // none: no config.json
    bool general;
    bool openai;          // "openai"
    bool padded;          // "  openai  "
    bool other_capitals;  // "OpenAI"
    bool blank;           // "  "
    bool warns;           // the empty-scope fallback
  };
  // A scope that is absent or "all" admits any id that is not blank, so "OpenAI" passes. A custom
  // scope trims both the stored and the requested ids but compares them exactly: ["  openai
  // ","openai",""] becomes one id, "openai", which "  openai  " matches and "OpenAI" does not.
  // Custom with neither ids nor generalRequests falls back to all with a warning; stating
  // generalRequests, even as false, prevents the fallback.
  std::vector<Case> const cases = {
      {"no settings", std::nullopt, false, false, false, false, false, false},
      {"only enabled", R"({"enabled":true})", true, true, true, true, false, false},
      {"disabled, whatever the scope", R"({"enabled":false,"scope":{"mode":"all"}})", false, false,
       false, false, false, false},
      {"custom naming nothing falls back to all", R"({"enabled":true,"scope":{"mode":"custom"}})",
       true, true, true, true, false, true},
      {"custom ids cleaned, general not stated means true",
       R"({"enabled":true,"scope":{"mode":"custom","providerIds":["  openai ","openai",""]}})",
       true, true, true, false, false, false},
      {"custom, general false, one id",
       R"({"enabled":true,"scope":{"mode":"custom","generalRequests":false,"providerIds":["openai"]}})",
       false, true, true, false, false, false},
      {"custom, general false, no ids: nothing",
       R"({"enabled":true,"scope":{"mode":"custom","generalRequests":false}})", false, false, false,
       false, false, false},
      {"custom, general only",
       R"({"enabled":true,"scope":{"mode":"custom","generalRequests":true}})", true, false, false,
       false, false, false},
      {"all ignores other members",
       R"({"enabled":true,"scope":{"providerIds":["x"],"mode":"all"}})", true, true, true, true,
       false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_path());
    if (c.settings) write_settings(*c.settings);
    LogCapture log;
    EXPECT_EQ(read_proxy_settings_for_general_requests().has_value(), c.general);
    EXPECT_EQ(read_proxy_settings_for_provider("openai").has_value(), c.openai);
    EXPECT_EQ(read_proxy_settings_for_provider("  openai  ").has_value(), c.padded);
    EXPECT_EQ(read_proxy_settings_for_provider("OpenAI").has_value(), c.other_capitals);
    EXPECT_EQ(read_proxy_settings_for_provider("  ").has_value(), c.blank);
    // The settings are read five times above and several of those reads may warn, so the test asks
    // for at least one warning and not for an exact number.
    EXPECT_EQ(
        log.count(LogLevel::warn,
                  "[proxy_config] Empty custom proxy scope found; falling back to all providers") >
            0,
        c.warns);
  }
}

TEST_F(ProxyConfigTest, normal_form_of_a_scope) {
  struct Case {
    std::string name;
    std::string settings;
    std::string normal;  // as written back
  };
  std::vector<Case> const cases = {
      {"absent", R"({"enabled":true})", R"({"mode":"all"})"},
      {"custom without general",
       R"({"enabled":true,"scope":{"mode":"custom","providerIds":[" b ","a","b","\u3000"]}})",
       R"({"mode":"custom","generalRequests":true,"providerIds":["b","a"]})"},
      {"custom general false",
       R"({"enabled":true,"scope":{"generalRequests":false,"mode":"custom"}})",
       R"({"mode":"custom","generalRequests":false,"providerIds":[]})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const settings = json::from_text<ProxySettings>(c.settings);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(json::to_text(normalized_proxy_scope(*settings)), c.normal);
  }
  // Parsing alone fills nothing in: an unstated generalRequests stays absent when written back.
  // The default of true appears only in the normal form.
  auto const unstated =
      json::from_text<ProxyScopeSettings>(R"({"mode":"custom","providerIds":["x"]})");
  ASSERT_TRUE(unstated.has_value());
  EXPECT_EQ(json::to_text(*unstated), R"({"mode":"custom","providerIds":["x"]})")
      << "written back as stored";
}

TEST_F(ProxyConfigTest, builds_the_proxy_url_or_says_why_not) {
  struct Case {
    std::string settings;
    std::expected<std::string, std::string> url;
  };
  std::vector<Case> const cases = {
      {R"({"enabled":false})", "http://127.0.0.1:7890"},
      {R"({"enabled":true,"protocol":"socks5","host":"proxy.corp","port":1080})",
       "socks5://proxy.corp:1080"},
      {R"({"enabled":true,"protocol":"https","host":"::1","port":8443})", "https://::1:8443"},
      {R"({"enabled":true,"port":0})",
       std::unexpected("Invalid proxy port: 0. Port must be between 1 and 65535")},
      {R"({"enabled":true,"protocol":"HTTP"})",
       std::unexpected("Invalid proxy protocol 'HTTP'. Supported: http, https, socks5")},
      {R"({"enabled":true,"protocol":" http"})",
       std::unexpected("Invalid proxy protocol ' http'. Supported: http, https, socks5")},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.settings);
    auto const settings = json::from_text<ProxySettings>(c.settings);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(get_proxy_url(*settings), c.url);
  }
}

TEST_F(ProxyConfigTest, client_builders_add_the_proxy_only_where_the_rule_applies) {
  // The timeout marks the caller's own settings, so the test can see that the builders add to them
  // and do not start afresh.
  ClientSettings const caller{.timeout = std::chrono::seconds(7)};
  {
    LogCapture log;
    auto const built = build_client_with_proxy(caller);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->proxy, ProxyMode::environment) << "the inherited discovery";
    EXPECT_EQ(built->timeout, caller.timeout);
    ASSERT_EQ(log.lines().size(), 1u) << "no file: the path line alone";
    EXPECT_EQ(
        log.lines()[0],
        std::pair(LogLevel::info, std::string("[proxy_config] owner=general path=inherited")));
  }
  // General requests are switched off and one provider is named, so a single file sends the
  // builders below down both paths.
  write_settings(
      R"({"enabled":true,"host":"proxy.corp","port":3128,"scope":{"mode":"custom","generalRequests":false,"providerIds":["openai"]}})");
  {
    LogCapture log;
    auto const general = build_client_with_proxy(caller);
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(general->proxy, ProxyMode::environment);
    // The blank is deliberate: the id is trimmed for the match, but the log line shows it as the
    // caller passed it, hence the gap after "providerId=" below.
    auto const provider = build_client_with_proxy_for_provider(caller, " openai");
    ASSERT_TRUE(provider.has_value());
    EXPECT_EQ(provider->proxy, ProxyMode::explicit_url);
    EXPECT_EQ(provider->proxy_url, "http://proxy.corp:3128");
    EXPECT_EQ(provider->no_proxy, localhost_list);
    EXPECT_EQ(provider->timeout, caller.timeout) << "the caller's settings stay";
    // An id outside the scope is no error; the caller gets the inherited discovery, and the
    // blocking variant adds its own mark to the log line.
    auto const blocking = build_blocking_client_with_proxy_for_provider(caller, "other");
    ASSERT_TRUE(blocking.has_value());
    EXPECT_EQ(blocking->proxy, ProxyMode::environment);
    EXPECT_TRUE(
        log.contains("[proxy_config] owner=provider providerId= openai path=quillop-proxy"));
    EXPECT_TRUE(log.contains(
        "[proxy_config] owner=provider providerId=other path=inherited blocking=true"));
  }
  struct Failing {
    std::string settings;
    std::string error;
  };
  // The first two errors come from building the URL. A host with a space in it fails under the
  // third prefix, of which only the beginning is compared.
  std::vector<Failing> const failing = {
      {R"({"enabled":true,"port":0})", "Invalid proxy port: 0. Port must be between 1 and 65535"},
      {R"({"enabled":true,"protocol":"SOCKS5"})",
       "Invalid proxy protocol 'SOCKS5'. Supported: http, https, socks5"},
      {R"({"enabled":true,"host":"bad host"})", "[proxy_config] Failed to create proxy: "},
  };
  for (auto const& c : failing) {
    SCOPED_TRACE(c.settings);
    write_settings(c.settings);
    auto const built = build_client_with_proxy(caller);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().starts_with(c.error)) << built.error();
    // These settings have no scope, so they cover any provider, and "x" fails as the general
    // client does. An invalid proxy is reported and does not fall back to the inherited one.
    EXPECT_FALSE(build_blocking_client_with_proxy_for_provider(caller, "x").has_value());
  }
}

TEST_F(ProxyConfigTest, the_loopback_client_switches_every_proxy_off) {
  // A proxy variable is set so that the direct mode below is seen to hold in spite of it.
  parent("http_proxy", "http://127.0.0.1:9");
  auto const client = local_http::json_client(std::chrono::seconds(5));
  EXPECT_EQ(client.proxy, ProxyMode::direct);
  auto const request = client.request("POST", "http://127.0.0.1:4000/api/proxy/set");
  EXPECT_EQ(request.proxy, ProxyMode::direct);
  // The client's timeout becomes the deadline of the request it makes. The plain builder sets
  // none, so the five seconds come from json_client's argument.
  EXPECT_EQ(request.deadline, std::chrono::seconds(5));
  EXPECT_EQ(local_http::builder().timeout, std::nullopt);
}

TEST_F(ProxyConfigTest,
       a_child_without_the_users_proxy_keeps_the_inherited_one_with_localhost_exempt) {
  struct Case {
    std::string name;
    std::vector<std::pair<char const*, std::string>> parent;
    std::string no_proxy;
  };
  std::string const list(localhost_list);
  // The inherited list comes first, cleaned of blanks and empty entries, and then the loopback
  // names it lacks are added. "corp.internal, LOCALHOST" already has localhost, since capitals do
  // not matter, so five of the six names are added. The caller's own repeats stay, as "x,x" shows,
  // and a star is left alone because it exempts every host already.
  std::vector<Case> const cases = {
      {"an internal host and localhost in capitals",
       {{"no_proxy", "corp.internal, LOCALHOST"}},
       "corp.internal,LOCALHOST,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]"},
      {"none", {}, list},
      {"blanks only", {{"NO_PROXY", "   "}}, list},
      {"a star", {{"NO_PROXY", "*"}}, "*"},
      {"both: the lower-case one",
       {{"no_proxy", "a.corp"}, {"NO_PROXY", "b.corp"}},
       "a.corp," + list},
      {"duplicates and empty entries",
       {{"NO_PROXY", "x,,x , 127.0.0.1"}},
       "x,x,127.0.0.1,localhost,localhost.localdomain,127.0.0.0/8,::1,[::1]"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the variables of one case are gone before the next begins.
    std::vector<std::unique_ptr<ScopedVariable>> set;
    for (auto const& [name, value] : c.parent)
      set.push_back(std::make_unique<ScopedVariable>(name, value));
    set.push_back(
        std::make_unique<ScopedVariable>("HTTPS_PROXY", std::string("http://inherited:1")));
    std::vector<std::string> changes;
    // False means that the user's proxy was not applied, not that nothing changed: `changes` still
    // carries the extended exemption list, in both spellings.
    EXPECT_FALSE(apply_to_subprocess(changes));
    auto const child = child_view(changes);
    EXPECT_EQ(child.at("NO_PROXY"), c.no_proxy);
    EXPECT_EQ(child.at("no_proxy"), c.no_proxy);
    EXPECT_EQ(child.at("HTTPS_PROXY"), "http://inherited:1") << "the rest is inherited";
    EXPECT_FALSE(child.contains("QUILLOP_PROXY_INJECTED"));
  }
}

TEST_F(ProxyConfigTest, a_child_gets_the_users_proxy_and_the_markers_when_it_applies) {
  // Three inherited variables with three different fates: one is replaced by the user's proxy, one
  // by the plain loopback list, and one is removed.
  parent("HTTPS_PROXY", "http://inherited:1");
  parent("no_proxy", "corp.internal");
  parent("ALL_PROXY", "socks5://inherited:2");
  write_settings(R"({"enabled":true})");
  LogCapture log;
  std::vector<std::string> changes;
  EXPECT_TRUE(apply_to_subprocess(changes));
  auto const child = child_view(changes);
  for (auto name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"})
    EXPECT_EQ(child.at(name), "http://127.0.0.1:7890") << name;
  EXPECT_EQ(child.at("NO_PROXY"), localhost_list) << "the inherited exemptions are not kept";
  EXPECT_EQ(child.at("no_proxy"), localhost_list);
  // Proxy variables that the user's settings do not replace are taken out, so the child does not
  // see two proxies at once.
  EXPECT_FALSE(child.contains("ALL_PROXY"));
  EXPECT_FALSE(child.contains("all_proxy"));
  EXPECT_EQ(child.at("QUILLOP_PROXY_INJECTED"), "1");
  // Records the values from before the change, for the names that were set. Capitals sort before
  // small letters, which puts no_proxy last.
  EXPECT_EQ(
      child.at("QUILLOP_PROXY_INHERITED_ENV_JSON"),
      R"({"ALL_PROXY":"socks5://inherited:2","HTTPS_PROXY":"http://inherited:1","no_proxy":"corp.internal"})");
  EXPECT_EQ(log.count(LogLevel::info, "[proxy_config] owner=general path=quillop-proxy"), 1u);
}

TEST_F(ProxyConfigTest, an_invalid_proxy_starts_the_child_without_any_proxy_variable) {
  // With every variable set, the check below shows that they are removed and not just left unset.
  for (auto name : proxy_variables) parent(std::string(name).c_str(), "inherited");
  write_settings(R"({"enabled":true,"port":0})");
  // Lets the general and the provider entry points go through the same checks; they differ in the
  // line they log.
  struct Case {
    std::string name;
    std::function<bool(std::vector<std::string>&)> apply;
    std::string line;
  };
  std::vector<Case> const cases = {
      {"general", [](auto& changes) { return apply_to_subprocess(changes); },
       "[proxy_config] Invalid proxy configuration: Invalid proxy port: 0. Port must be between 1 "
       "and 65535. Please check "
       "Settings > General > Network Proxy. Subprocess will start without proxy."},
      {"provider",
       [](auto& changes) { return apply_to_subprocess_for_provider(changes, "openai"); },
       "[proxy_config] Invalid proxy configuration for provider openai: Invalid proxy port: 0. "
       "Port must be between 1 and "
       "65535. Provider subprocess will start without Quillop proxy."},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::vector<std::string> changes;
    EXPECT_FALSE(c.apply(changes));
    auto const child = child_view(changes);
    // Unlike a proxy that does not apply, an invalid one also takes the inherited variables away,
    // and neither marker is set.
    for (auto name : proxy_variables) EXPECT_FALSE(child.contains(std::string(name))) << name;
    EXPECT_FALSE(child.contains("QUILLOP_PROXY_INJECTED"));
    EXPECT_FALSE(child.contains("QUILLOP_PROXY_INHERITED_ENV_JSON"));
    EXPECT_EQ(log.count(LogLevel::error, c.line), 1u);
  }
}

TEST_F(ProxyConfigTest, a_provider_outside_a_custom_scope_takes_the_inherited_path) {
  parent("NO_PROXY", "corp.internal");
  // generalRequests is true here, yet it does not cover a provider: "anthropic" is judged by the
  // id list alone.
  write_settings(
      R"({"enabled":true,"scope":{"mode":"custom","generalRequests":true,"providerIds":["openai"]}})");
  std::vector<std::string> changes;
  EXPECT_FALSE(apply_to_subprocess_for_provider(changes, "anthropic"));
  auto const child = child_view(changes);
  EXPECT_EQ(child.at("no_proxy"), "corp.internal," + std::string(localhost_list));
  EXPECT_FALSE(child.contains("HTTP_PROXY"));
  // The overload for SpawnOptions puts the same changes into extra_environment, which child_view
  // can therefore take directly.
  process::SpawnOptions options;
  EXPECT_TRUE(apply_to_subprocess_for_provider(options, "openai"));
  EXPECT_EQ(child_view(options.extra_environment).at("HTTP_PROXY"), "http://127.0.0.1:7890");
}

TEST_F(ProxyConfigTest, the_inherited_variables_as_json) {
  EXPECT_EQ(inherited_proxy_env_json(), "{}");
  // Set but empty differs from unset: the name appears with an empty string. The quote in the
  // other value checks that the output is escaped as JSON.
  parent("no_proxy", "");
  parent("HTTP_PROXY", "http://a\"b:1");
  EXPECT_EQ(inherited_proxy_env_json(), R"({"HTTP_PROXY":"http://a\"b:1","no_proxy":""})")
      << "an empty value counts as set";
}

}  // namespace
}  // namespace quillop::net::proxy_config
