// The application's sidecar host hands the sidecar launches the management endpoint of the
// cell it was built over: nothing before the server has bound, then its port and token.
#include "app/sidecar_services.hpp"

#include "net/http_client.hpp"
#include "net/management_endpoint.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "identity/data_folder.hpp"
#include "net/proxy_config.hpp"
#include "process/spawn.hpp"
#include "sidecar/host.hpp"
#include "sidecar/sidecar_command.hpp"
#include "support/scoped_variable.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillop::app {
namespace {

// One host is asked before and after the cell is filled, which shows that it reads the cell at
// each question and keeps no copy from its construction. The cell is declared before the services
// and so outlives them.
TEST(AppSidecarHost, answers_the_management_endpoint_once_the_cell_is_set) {
  runtime::Runtime runtime{
      runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "host-test"}};
  net::HttpClient http{runtime.io_context()};
  runtime::ManualClock clock;
  net::ManagementEndpointCell endpoint;
  auto services = sidecar_services::create_services(runtime, clock, http, endpoint);
  auto const& host = sidecar_services::host_of(*services);
  EXPECT_EQ(host.management_port(), std::nullopt) << "no server has bound yet";
  EXPECT_EQ(host.management_token(), std::nullopt);

  std::string const token(64, 'c');
  // The cell accepts its first setting, and port and token become visible through the host
  // together.
  ASSERT_TRUE(endpoint.set(40123, token));
  EXPECT_EQ(host.management_port(), 40123);
  EXPECT_EQ(host.management_token(), token);
}

// A sidecar's environment as its launch would give it: this process's environment without
// the per-launch variables, then the launch's changes.
std::map<std::string, std::string> launched_environment(sidecar::SidecarHost const& host) {
  // No process is started: the program just fills the command, and the environment is computed by
  // the same functions that a launch would go through.
  sidecar::SidecarCommand command;
  command.program = "/bin/true";
  sidecar::add_host_environment(command, host);
  auto const options = sidecar::spawn_options(command);
  std::map<std::string, std::string> view;
  for (auto const& entry : process::child_environment(*options.environment, options.extra_environment)) {
    // Splits at the first equals sign, so a value that contains another one stays whole. A name
    // listed twice would keep its later value.
    auto const equals = entry.find('=');
    view[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return view;
}

// Launches twice from one host: without a config file the inherited proxy is passed on, and with
// an enabled proxy whose port is 0 no proxy variable gets through.
TEST(AppSidecarHost, a_sidecar_launch_carries_the_proxy_environment_of_the_users_settings) {
  std::vector<std::unique_ptr<test_support::ScopedVariable>> parent;
  // Clears the proxy variables of the machine running the test before the two inherited ones are
  // set; otherwise its own proxy would show up in the results.
  for (auto name : net::proxy_config::proxy_variables)
    parent.push_back(std::make_unique<test_support::ScopedVariable>(std::string(name).c_str(), std::nullopt));
  parent.push_back(std::make_unique<test_support::ScopedVariable>("no_proxy", "corp.internal, LOCALHOST"));
  parent.push_back(std::make_unique<test_support::ScopedVariable>("HTTPS_PROXY", "http://inherited:1"));
  auto const config = *identity::quillop_data_dir() / "config.json";
  // A config left by an earlier run would replace the inherited settings; removing a file that is
  // not there is no error.
  std::filesystem::remove(config);

  runtime::Runtime runtime{
      runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "host-test"}};
  net::HttpClient http{runtime.io_context()};
  runtime::ManualClock clock;
  net::ManagementEndpointCell endpoint;
  auto services = sidecar_services::create_services(runtime, clock, http, endpoint);
  auto const& host = sidecar_services::host_of(*services);

  auto const inherited = launched_environment(host);
  // The inherited "corp.internal, LOCALHOST" comes first, without its space. LOCALHOST keeps its
  // spelling and also counts as the lower-case name, so no second localhost is added before the
  // other loopback entries.
  std::string const merged = "corp.internal,LOCALHOST,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]";
  EXPECT_EQ(inherited.at("NO_PROXY"), merged);
  // Both spellings carry the merged list, because programs differ in which one they read.
  EXPECT_EQ(inherited.at("no_proxy"), merged);
  EXPECT_EQ(inherited.at("HTTPS_PROXY"), "http://inherited:1");
  EXPECT_FALSE(inherited.contains("QUILLOP_PROXY_INJECTED"));

  // The stream is a temporary, so the file is flushed and closed before the next launch reads it.
  // The host is not rebuilt: the settings are read anew for each launch.
  std::ofstream(config) << R"({"proxySettings":{"enabled":true,"port":0}})";
  auto const invalid = launched_environment(host);
  std::filesystem::remove(config);
  // HTTPS_PROXY is still set in this process, yet it is absent here: unusable settings do not fall
  // back to the inherited proxy.
  for (auto name : net::proxy_config::proxy_variables) EXPECT_FALSE(invalid.contains(std::string(name))) << name;
  EXPECT_FALSE(invalid.contains("QUILLOP_PROXY_INJECTED"));
  EXPECT_FALSE(invalid.contains("QUILLOP_PROXY_INHERITED_ENV_JSON"));
}

}  // namespace
}  // namespace quillop::app
