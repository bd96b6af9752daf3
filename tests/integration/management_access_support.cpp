#include "integration/management_access.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "integration/process_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

namespace quillop::integration {

std::string ManagementAccess::request(std::string const& method, std::string const& target,
                                      std::vector<std::string> const& headers,
                                      std::string const& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (auto const& header : headers) text += header + "\r\n";
  if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "Connection: close\r\n\r\n" + body;
}

ScriptRun run_staged_node(std::string const& script,
                          std::map<std::string, std::string> const& environment,
                          std::filesystem::path const& output_file) {
  std::string const node =
      (std::filesystem::path(QUILLOP_APP_DIR) / "Resources" / "nodejs" / "bin" / "node").string();
  std::vector<std::string> arguments{node, "--input-type=module", "-e", script};
  std::vector<std::string> entries;
  for (auto const& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int const spawned =
      ::posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return ScriptRun{.status = std::nullopt, .output = "could not start " + node};

  int wait_status = 0;
  bool const ended = eventually([&] { return ::waitpid(pid, &wait_status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wait_status, 0);
  }
  ScriptRun run{.status = std::nullopt, .output = read_text(output_file)};
  if (ended && WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  return run;
}

void read_management_access(int pid, ManagementAccess& access, std::string const& errors) {
  auto env = environment_of(pid);
  ASSERT_TRUE(env.contains("QUILLOP_MANAGEMENT_PORT")) << errors;
  ASSERT_TRUE(env.contains("QUILLOP_MANAGEMENT_TOKEN")) << errors;
  access.port = static_cast<std::uint16_t>(std::stoul(env["QUILLOP_MANAGEMENT_PORT"]));
  access.token = env["QUILLOP_MANAGEMENT_TOKEN"];
  access.generation = env["QUILLOP_SIDECAR_GENERATION"];
}

void ensure_tab_session_sidecar(BridgeClient& client, AppProcess const& app,
                                std::filesystem::path const& home, std::string const& session_id,
                                std::filesystem::path const& workspace, int& pid) {
  namespace json = boost::json;
  pid = -1;
  auto ensured =
      client.call("cmd_ensure_session_sidecar", json::object{{"sessionId", session_id},
                                                             {"workspacePath", workspace.string()},
                                                             {"ownerType", "tab"},
                                                             {"ownerId", "t1"}});
  ASSERT_EQ(ensured["ok"], true) << json::serialize(ensured) << app.errors();
  auto const port = static_cast<std::uint16_t>(ensured["result"].as_object().at("port").as_int64());
  pid = sidecar_pid_on(port, home);
  ASSERT_GT(pid, 0);
}

void session_sidecar_access(BridgeClient& client, AppProcess const& app, TemporaryHome const& home,
                            std::string const& session_id, std::filesystem::path const& workspace,
                            ManagementAccess& access) {
  ASSERT_TRUE(eventually([&] { return port_file(home).has_value(); })) << app.errors();
  int pid = -1;
  ASSERT_NO_FATAL_FAILURE(
      ensure_tab_session_sidecar(client, app, home.path, session_id, workspace, pid));
  ASSERT_NO_FATAL_FAILURE(read_management_access(pid, access, app.errors()));
}

}  // namespace quillop::integration
