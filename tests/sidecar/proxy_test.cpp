// Pushing the stored proxy settings to every running sidecar.
#include "sidecar/proxy.hpp"

#include "identity/data_folder.hpp"
#include "net/http_client.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/commands.hpp"
#include "support/command_harness.hpp"
#include "support/fake_proxy.hpp"
#include "support/refused_port.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

namespace quillop::sidecar {
namespace {

using log::LogLevel;
using test_support::CannedServer;

// The data folder comes from identity on each call. The fixture clears this same path, and the
// tests fill it through write_config.
std::filesystem::path config_path() {
  return *identity::quillop_data_dir() / "config.json";
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end of
// the statement, and the next line can already read the text.
void write_config(std::string const& text) {
  std::ofstream(config_path(), std::ios::trunc) << text;
}

// Gives each test its own registry with no sidecars and no stored settings. Tests add sidecars
// first and then push, either through the command or by calling the proxy functions directly.
class ProxyPropagation : public ::testing::Test {
 protected:
  // Removing a file that does not exist is no error, so this works whether or not an earlier run
  // left settings behind.
  ProxyPropagation() { std::filesystem::remove(config_path()); }
  ~ProxyPropagation() override { std::filesystem::remove(config_path()); }

  // The lock is released on return, so a push made afterwards can take the same mutex. The port
  // belongs to a canned server or to nothing at all; the child is only a process that stays alive.
  void add_tab_instance(std::string const& key, uint16_t port) {
    std::lock_guard lock(registry->mutex);
    SidecarInstance instance(test_support::sleeper_child(), port, false);
    instance.running = true;
    registry->manager.insert_instance(key, std::move(instance));
  }
  // Pass an exited child to get a dead sidecar. The state is set to healthy either way, so the
  // push has to notice the death from the child and not from the state.
  void add_session(std::string const& id, uint16_t port,
                   process::ChildTree child = test_support::sleeper_child()) {
    std::lock_guard lock(registry->mutex);
    SessionSidecar sidecar(id, "/agents/" + id, std::move(child), port);
    sidecar.state = SidecarState::healthy;
    registry->manager.insert_sidecar_at_generation(id, 0, std::move(sidecar));
  }
  // Goes through the command table with an empty argument object, so the answer is the JSON a
  // caller of the command gets. A failure comes back as its error text, ready to be shown by an
  // assertion.
  std::expected<boost::json::value, std::string> call() {
    auto answer = harness.call(proxy::commands(), "cmd_propagate_proxy",
                               boost::json::value(boost::json::object()));
    if (!answer) return std::unexpected(test_support::error_text(answer));
    return std::move(*answer);
  }

  // Declaration order matters from here down: the client, the services and the harness are built
  // from the runtime, and members are destroyed in reverse order, so the runtime outlives them.
  test_support::LogCapture log;
  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  std::shared_ptr<SidecarServices> services = std::make_shared<SidecarServices>(
      runtime, http, runtime::system_clock(), Timings{},
      std::make_shared<test_support::TestHost>(std::filesystem::temp_directory_path()));
  // A reference into services, which therefore has to be declared first.
  SidecarRegistryHandle const& registry = services->registry();
  test_support::CommandHarness harness{runtime};
  bool const managed =
      harness.app().manage(std::make_shared<commands::Context>(commands::Context{services}));
};

TEST_F(ProxyPropagation, with_no_sidecar_nothing_is_pushed) {
  ASSERT_TRUE(managed);
  auto const answer = call();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(boost::json::serialize(*answer), R"({"updated":0,"failed":0})");
  EXPECT_EQ(log.count(LogLevel::info, "[proxy-propagate] Done: 0 updated, 0 failed"), 1u);
}

TEST_F(ProxyPropagation, counts_each_sidecar_that_took_the_push_and_each_that_did_not) {
  CannedServer taking(CannedServer::status_response(200, "OK"));
  CannedServer failing(CannedServer::status_response(500, "Internal Server Error"));
  auto const stale = test_support::refused_port();
  // Three distinct ports can be pushed to: taking answers 200, failing answers 500 and stale
  // refuses the connection. That gives 1 updated and 2 failed, so a refused connection counts the
  // same as an error status.
  add_session("s1", failing.port());
  add_tab_instance("tab-1", taking.port());
  add_tab_instance("tab-2", stale);
  add_session("same-port", taking.port());
  // This server would answer 200, so a push to the dead sidecar would show up as 2 updated.
  CannedServer behind_dead(CannedServer::status_response(200, "OK"));
  add_session("dead", behind_dead.port(), test_support::exited_child());
  auto const answer = call();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(boost::json::serialize(*answer), R"({"updated":1,"failed":2})");
  EXPECT_EQ(taking.requests().size(), 1u) << "a port held twice is pushed to once";
  EXPECT_TRUE(behind_dead.requests().empty()) << "a dead sidecar is not pushed to";
  ASSERT_EQ(failing.requests().size(), 1u);
  auto const request = failing.requests()[0];
  EXPECT_TRUE(request.head.starts_with("POST /api/proxy/set HTTP/1.1\r\n")) << request.head;
  EXPECT_NE(request.head.find("Content-Type: application/json\r\n"), std::string::npos);
  // The fixture left no settings file, so the body is the short disabled form, without host or
  // port.
  EXPECT_EQ(request.body, R"({"enabled":false,"scope":{"mode":"all"}})");
  EXPECT_EQ(log.count(LogLevel::info,
                      fmt::format("[proxy-propagate] Updated sidecar on port {}", taking.port())),
            1u);
  EXPECT_EQ(log.count(LogLevel::warn,
                      fmt::format("[proxy-propagate] Port {} returned 500 Internal Server Error",
                                  failing.port())),
            1u);
  EXPECT_EQ(
      log.count(LogLevel::warn, fmt::format("[proxy-propagate] Port {} unreachable: ", stale)), 1u);
  EXPECT_EQ(log.count(LogLevel::info, "[proxy-propagate] Done: 1 updated, 2 failed"), 1u);
  // Ascending port order, whichever kind of sidecar holds the port.
  std::vector<uint16_t> order;
  // The log lines stand for the order of the pushes. The success line has " port N" and the two
  // warnings have "Port N "; the closing "Done" line has neither and adds nothing.
  for (auto const& line : log.starting_with("[proxy-propagate] "))
    for (auto port : {taking.port(), failing.port(), stale})
      if (line.find(fmt::format(" port {}", port)) != std::string::npos ||
          line.find(fmt::format("Port {} ", port)) != std::string::npos)
        order.push_back(port);
  // The port numbers are known only at run time, so the order is compared with a sorted copy of
  // itself. The size check keeps an empty list from passing.
  auto sorted = order;
  std::ranges::sort(sorted);
  EXPECT_EQ(order, sorted);
  EXPECT_EQ(order.size(), 3u);
}

TEST_F(ProxyPropagation, the_body_is_built_from_the_stored_settings) {
  struct Case {
    std::string name;
    // nullopt means no file at all, which differs from a file that lacks the proxySettings member.
    std::optional<std::string> config;
    std::string body;
  };
  // Bodies are compared as text, so the order of the members counts too. Enabled settings with
  // port 0 or protocol "ftp" are sent as disabled but keep the stored values. In the custom scope,
  // " a ", "a" and "" become just "a": trimmed, without the repeat and without the empty id, and
  // generalRequests is filled in as true.
  std::vector<Case> const cases = {
      {"no file", std::nullopt, R"({"enabled":false,"scope":{"mode":"all"}})"},
      {"no member", R"({"theme":"x"})", R"({"enabled":false,"scope":{"mode":"all"}})"},
      {"unreadable settings", R"({"proxySettings":{"port":1}})",
       R"({"enabled":false,"scope":{"mode":"all"}})"},
      {"defaults", R"({"proxySettings":{"enabled":true}})",
       R"({"enabled":true,"host":"127.0.0.1","port":7890,"protocol":"http","scope":{"mode":"all"}})"},
      {"port 0", R"({"proxySettings":{"enabled":true,"port":0,"host":"p"}})",
       R"({"enabled":false,"host":"p","port":0,"protocol":"http","scope":{"mode":"all"}})"},
      {"invalid protocol sent as stored", R"({"proxySettings":{"enabled":true,"protocol":"ftp"}})",
       R"({"enabled":false,"host":"127.0.0.1","port":7890,"protocol":"ftp","scope":{"mode":"all"}})"},
      {"custom scope in normal form",
       R"({"proxySettings":{"enabled":true,"protocol":"socks5","scope":{"mode":"custom","providerIds":[" a ","a",""]}}})",
       R"({"enabled":true,"host":"127.0.0.1","port":7890,"protocol":"socks5","scope":{"generalRequests":true,"mode":"custom","providerIds":["a"]}})"},
      {"disabled", R"({"proxySettings":{"enabled":false,"host":"h","port":1}})",
       R"({"enabled":false,"host":"h","port":1,"protocol":"http","scope":{"mode":"all"}})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a config must not see the file of the case before it.
    std::filesystem::remove(config_path());
    if (c.config) write_config(*c.config);
    EXPECT_EQ(json::serialize(proxy::build_proxy_payload()), c.body);
  }
}

TEST_F(ProxyPropagation, a_propagation_waits_for_the_one_before_and_reads_the_settings_then) {
  CannedServer taking(CannedServer::status_response(204, "No Content"));
  add_tab_instance("tab", taking.port());
  write_config(R"({"proxySettings":{"enabled":false}})");
  // Holding the lock here plays the part of a propagation that is still running.
  auto earlier = runtime.block_on(proxy::proxy_propagation_lock().lock());
  auto later = runtime.spawn(proxy::propagate_proxy(*services));
  // Written after the second propagation was spawned but before it can get the lock. The pushed
  // body below has port 3128, which shows that the settings are read once the lock is held and not
  // when the call is made.
  write_config(R"({"proxySettings":{"enabled":true,"port":3128}})");
  EXPECT_TRUE(taking.requests().empty()) << "nothing is pushed while another propagation runs";
  // Has to come before the join, or the spawned propagation would wait for a lock that this thread
  // still holds.
  earlier.unlock();
  auto const counts = runtime.block_on(later.join());
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->updated, 1u) << "any 2xx status counts";
  ASSERT_EQ(taking.requests().size(), 1u);
  EXPECT_EQ(
      taking.requests()[0].body,
      R"({"enabled":true,"host":"127.0.0.1","port":3128,"protocol":"http","scope":{"mode":"all"}})");
}

}  // namespace
}  // namespace quillop::sidecar
