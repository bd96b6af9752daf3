/*
 * Checks what a terminal's shell is started with: the folders at the front of PATH, the fixed
 * variables, the proxy settings and the choice of the shell itself. The fixture changes this
 * process's real environment and points HOME at a scratch folder; `shell_view` then merges the
 * injected changes with `environ` and returns a map to look names up in. The environment is shared
 * by the whole process and read at the moment of the call, so a test must set or clear its
 * variables before it asks for a view.
 */
#include "terminal/environment.hpp"

#include "identity/data_folder.hpp"
#include "net/proxy_config.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quillop::terminal {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedVariable;
using test_support::ScratchDir;
using test_support::write_file;

// Each test gets a home of its own (so "~/.quillop/bin" and config.json are its own) and
// none of the proxy variables or LANG, whatever the machine running it has set.
class TerminalEnvironment : public ::testing::Test {
 protected:
  TerminalEnvironment() {
    held_.push_back(std::make_unique<ScopedVariable>("HOME", home_.path().string()));
    for (auto name : net::proxy_config::proxy_variables) clear(std::string(name));
    clear("LANG");
    clear("QUILLOP_PORT");
    // `write_proxy` puts config.json in here. The `bin` folder below it is not created, so a test
    // starts without a launcher folder.
    fs::create_directories(home_.path() / ".quillop");
  }

  // `nullopt` unsets the variable, which differs from setting it to an empty text. Clearing or
  // setting a name again adds another holder, and the newest value is the one in force.
  void clear(std::string const& name) { held_.push_back(std::make_unique<ScopedVariable>(keep(name), std::nullopt)); }
  void parent(std::string const& name, std::string value) {
    held_.push_back(std::make_unique<ScopedVariable>(keep(name), std::move(value)));
  }
  // `settings` is pasted in as raw JSON, so it must be a complete value: `{"enabled":false}` gives
  // `{"proxySettings":{"enabled":false}}`.
  void write_proxy(std::string const& settings) const {
    write_file(home_.path() / ".quillop" / "config.json", R"({"proxySettings":)" + settings + "}");
  }

  // The shell's environment as the spawn would build it from this program's own.
  static std::map<std::string, std::string> shell_view(std::optional<fs::path> const& resources,
                                                       std::optional<std::uint16_t> port) {
    process::SpawnOptions command;
    inject_terminal_env(command, resources, port);
    std::vector<std::string> base;
    // `environ` ends with a null pointer, not with a count. It is walked afresh for each view, so
    // variables changed between two views show up in the second.
    for (char** entry = environ; *entry != nullptr; ++entry) base.emplace_back(*entry);
    std::map<std::string, std::string> out;
    for (auto const& entry : process::child_environment(base, command.extra_environment,
                                                         process::InstanceMarker::left_out)) {
      // Splitting at the first '=' keeps later ones in the value: `A=b=c` becomes `A` with `b=c`.
      // If a name came twice, the last entry would win.
      auto const equals = entry.find('=');
      out[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return out;
  }

  ScratchDir home_;
  ScratchDir tree_;

 private:
  // The strings live on the heap one by one, because growing a vector of plain strings would move
  // short texts and leave earlier `c_str()` pointers dangling.
  char const* keep(std::string const& name) { return names_.emplace_back(std::make_unique<std::string>(name))->c_str(); }
  // Declared before `held_` and so destroyed after it: the names outlive the holders that were
  // given pointers to them. `home_` likewise outlasts the variable that points to it.
  std::vector<std::unique_ptr<std::string>> names_;
  std::vector<std::unique_ptr<ScopedVariable>> held_;
};

TEST_F(TerminalEnvironment, the_tool_folders_that_exist_come_first_in_their_order) {
  fs::path const resources = tree_.path() / "app" / "Resources";
  // This folder lies beside the resource folder, not inside it, yet `tool_folders` has to find it
  // from the resource path alone.
  fs::path const bin = tree_.path() / "app" / "bin";
  fs::path const binaries = resources / "binaries";
  fs::path const node = resources / "nodejs" / "bin";
  fs::path const launcher = home_.path() / ".quillop" / "bin";
  struct Case {
    char const* name;
    std::vector<fs::path> present;
    std::optional<fs::path> resource_dir;
    std::vector<fs::path> expected;
  };
  // The second case creates the folders in the reverse of the expected order, so the result cannot
  // merely follow the order of creation.
  std::vector<Case> const cases = {
      {"none present", {}, resources, {}},
      {"all four in order", {launcher, node, binaries, bin}, resources, {bin, binaries, node, launcher}},
      {"only the launcher folder", {launcher}, resources, {launcher}},
      {"no resource folder skips the first three", {bin, binaries, node, launcher}, std::nullopt, {launcher}},
  };
  for (auto const& c : cases) {
    // The cases share the same paths, so what the previous one created has to go first.
    fs::remove_all(tree_.path() / "app");
    fs::remove_all(launcher);
    for (auto const& folder : c.present) fs::create_directories(folder);
    EXPECT_EQ(tool_folders(c.resource_dir, home_.path()), c.expected) << c.name;
  }
  // Any entry counts, not only a folder.
  fs::remove_all(tree_.path() / "app");
  fs::create_directories(resources);
  write_file(binaries, "not a folder");
  // The last case left the launcher folder in place; passing no home is what keeps it out of this
  // result.
  EXPECT_EQ(tool_folders(resources, std::nullopt), std::vector<fs::path>{binaries});
}

TEST_F(TerminalEnvironment, the_search_path_puts_the_tool_folders_before_the_inherited_one) {
  fs::path const resources = tree_.path() / "Resources";
  fs::path const launcher = home_.path() / ".quillop" / "bin";
  parent("PATH", "/usr/bin:/bin");
  EXPECT_EQ(shell_view(resources, std::nullopt).at("PATH"), "/usr/bin:/bin") << "no tool folder: unchanged";
  fs::create_directories(launcher);
  EXPECT_EQ(shell_view(resources, std::nullopt).at("PATH"), launcher.string() + ":/usr/bin:/bin");
  clear("PATH");
  // No colon may follow the folder here: an empty element in PATH stands for the current
  // directory.
  EXPECT_EQ(shell_view(resources, std::nullopt).at("PATH"), launcher.string()) << "no inherited PATH";
}

TEST_F(TerminalEnvironment, the_fixed_variables_the_port_and_lang) {
  auto view = shell_view(std::nullopt, 4321);
  EXPECT_EQ(view.at("TERM"), "xterm-256color");
  EXPECT_EQ(view.at("COLORTERM"), "truecolor");
  EXPECT_EQ(view.at("TERM_PROGRAM"), "Quillop");
  EXPECT_EQ(view.at("QUILLOP_TERMINAL"), "1");
  // `at` throws for a name that is absent, so this shows the variable is set and empty, not
  // missing.
  EXPECT_EQ(view.at("PROMPT_EOL_MARK"), "");
  EXPECT_EQ(view.at("QUILLOP_PORT"), "4321");
  EXPECT_EQ(view.at("LANG"), "en_US.UTF-8");
  EXPECT_FALSE(view.contains("QUILLOP_INSTANCE_DATA_DIR"));

  parent("LANG", "C");
  parent("QUILLOP_PORT", "7");
  view = shell_view(std::nullopt, std::nullopt);
  EXPECT_EQ(view.at("LANG"), "C") << "an inherited LANG passes through";
  EXPECT_EQ(view.at("QUILLOP_PORT"), "7") << "without a port an inherited value passes through";
}

TEST_F(TerminalEnvironment, a_valid_proxy_replaces_the_inherited_proxy_variables) {
  parent("ALL_PROXY", "socks5://inherited:1");
  parent("all_proxy", "socks5://inherited:1");
  parent("HTTP_PROXY", "http://inherited:2");
  parent("NO_PROXY", "corp.example");
  write_proxy(R"({"enabled":true,"protocol":"http","host":"10.1.2.3","port":3128})");
  auto const view = shell_view(std::nullopt, std::nullopt);
  for (auto name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"})
    EXPECT_EQ(view.at(name), "http://10.1.2.3:3128") << name;
  EXPECT_FALSE(view.contains("ALL_PROXY"));
  EXPECT_FALSE(view.contains("all_proxy"));
  // The inherited "corp.example" is dropped here, not merged as it is when no proxy is configured;
  // it survives only in the JSON below.
  EXPECT_EQ(view.at("NO_PROXY"), net::proxy_config::localhost_list);
  EXPECT_EQ(view.at("no_proxy"), net::proxy_config::localhost_list);
  EXPECT_EQ(view.at("QUILLOP_PROXY_INJECTED"), "1");
  // The JSON holds just the four variables set above, since the fixture cleared the others. Names
  // are in byte order, which puts upper case before lower case.
  EXPECT_EQ(view.at("QUILLOP_PROXY_INHERITED_ENV_JSON"),
            R"({"ALL_PROXY":"socks5://inherited:1","HTTP_PROXY":"http://inherited:2","NO_PROXY":"corp.example","all_proxy":"socks5://inherited:1"})");
}

TEST_F(TerminalEnvironment, without_a_usable_proxy_the_inherited_variables_pass_with_loopback_exempt) {
  struct Case {
    char const* name;
    std::optional<std::string> settings;
    std::optional<std::string> logged;
  };
  // The first two cases must stay silent, while the last two are enabled but unusable and log one
  // error each. The variables come out the same in all four.
  std::vector<Case> const cases = {
      {"nothing stored", std::nullopt, std::nullopt},
      {"disabled", R"({"enabled":false,"protocol":"http","host":"h","port":1})", std::nullopt},
      {"unsupported protocol", R"({"enabled":true,"protocol":"ftp","host":"h","port":1})",
       "[terminal] Invalid proxy configuration: Invalid proxy protocol 'ftp'. Supported: http, https, socks5. "
       "Terminal will start without proxy."},
      {"port 0", R"({"enabled":true,"protocol":"http","host":"h","port":0})",
       "[terminal] Invalid proxy configuration: Invalid proxy port: 0. Port must be between 1 and 65535. "
       "Terminal will start without proxy."},
  };
  parent("HTTP_PROXY", "http://inherited:2");
  parent("ALL_PROXY", "socks5://inherited:1");
  parent("no_proxy", "corp.example");
  for (auto const& c : cases) {
    // Without this, a case that stores nothing would read the settings of the case before it.
    fs::remove(home_.path() / ".quillop" / "config.json");
    if (c.settings) write_proxy(*c.settings);
    test_support::LogCapture logs;
    auto const view = shell_view(std::nullopt, std::nullopt);
    EXPECT_EQ(view.at("HTTP_PROXY"), "http://inherited:2") << c.name;
    EXPECT_EQ(view.at("ALL_PROXY"), "socks5://inherited:1") << c.name;
    EXPECT_FALSE(view.contains("HTTPS_PROXY")) << c.name;
    EXPECT_FALSE(view.contains("QUILLOP_PROXY_INJECTED")) << c.name;
    // Only the lower-case spelling is inherited, yet both must come out with the merged list: the
    // inherited entry first, then a comma and the loopback names.
    std::string const merged = "corp.example," + std::string(net::proxy_config::localhost_list);
    EXPECT_EQ(view.at("NO_PROXY"), merged) << c.name;
    EXPECT_EQ(view.at("no_proxy"), merged) << c.name;
    auto const errors = logs.starting_with("[terminal] Invalid proxy configuration");
    if (c.logged) {
      ASSERT_EQ(errors.size(), 1U) << c.name;
      EXPECT_EQ(errors[0], *c.logged);
      EXPECT_EQ(logs.level_of("[terminal] Invalid proxy"), log::LogLevel::error);
    } else {
      EXPECT_TRUE(errors.empty()) << c.name;
    }
  }
}

TEST_F(TerminalEnvironment, the_shell_is_shell_else_the_users_own_else_sh) {
  parent("SHELL", "/opt/custom/shell");
  EXPECT_EQ(default_shell(), "/opt/custom/shell");
  parent("SHELL", "");
  EXPECT_EQ(default_shell(), "") << "an empty SHELL is used as it is and fails at the start";
  // The byte 0xff never occurs in UTF-8, so this SHELL is set but is not valid text.
  parent("SHELL", "/bin/\xff");
  std::string fallback = "/bin/sh";
  // The expected value depends on the account running the test: its entry may be missing, or its
  // shell null or empty, and then "/bin/sh" stands.
  if (passwd const* entry = ::getpwuid(::getuid()); entry && entry->pw_shell && *entry->pw_shell)
    fallback = entry->pw_shell;
  EXPECT_EQ(default_shell(), fallback) << "SHELL that is no valid text";
  clear("SHELL");
  EXPECT_EQ(default_shell(), fallback);
}

}  // namespace
}  // namespace quillop::terminal
