#pragma once

// How a test reaches the application's management API as its sidecars do: the port and
// bearer token a sidecar was handed in its environment, and requests on a connection each.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "integration/app_process.hpp"

namespace quillop::integration {

struct ManagementAccess {
  std::uint16_t port = 0;
  std::string token;
  std::string generation;  // the sidecar's, which some routes are told

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port); }
  std::string bearer() const { return "Authorization: Bearer " + token; }
  // `method target` with `headers` as they are, the body's length on a POST, and the
  // connection closed after the answer.
  static std::string request(std::string const& method, std::string const& target,
                             std::vector<std::string> const& headers, std::string const& body = {});
};

struct ScriptRun {
  std::optional<int> status;  // the exit code; nothing when it had to be killed or died of a signal
  std::string output;         // standard output and error together
};

// Runs the staged Node.js on a module script with exactly `environment` (nothing of this
// process's own), its output into `output_file`. A child still running after the wait is
// killed, so a hang fails the test instead of stalling it.
ScriptRun run_staged_node(std::string const& script, std::map<std::string, std::string> const& environment,
                          std::filesystem::path const& output_file);

// The access in the environment of the sidecar `pid`: a fatal failure (with `errors`) when it
// names no port or no token.
void read_management_access(int pid, ManagementAccess& access, std::string const& errors = {});

// Asks for the session sidecar `session_id` in `workspace`, owned by tab "t1", and gives the
// pid of the sidecar that listens on its port: a fatal failure when the ensure is refused or
// no sidecar of `home` listens there.
void ensure_tab_session_sidecar(BridgeClient& client, AppProcess const& app,
                                std::filesystem::path const& home, std::string const& session_id,
                                std::filesystem::path const& workspace, int& pid);

// Waits for the global sidecar (the interface asks for it once the management API has bound,
// so every sidecar from then on is handed the endpoint), ensures the tab session sidecar
// `session_id` in `workspace` and reads the access it was handed; a fatal failure when any
// step fails.
void session_sidecar_access(BridgeClient& client, AppProcess const& app, TemporaryHome const& home,
                            std::string const& session_id, std::filesystem::path const& workspace,
                            ManagementAccess& access);

}  // namespace quillop::integration
