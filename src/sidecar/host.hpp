#pragma once
// What the sidecar area needs from the application around it: the resource folder that the
// framework's path resolver reports, the interface event emitter, and the values of
// neighbouring services that go into a sidecar's environment. The shell implements it over
// its application handle; tests implement it over a scratch folder.
//
// Implementations must be thread-safe: launches and the monitor call it from blocking
// workers.
#include "identity/resources.hpp"
#include "log/logger.hpp"
#include "process/system_binary.hpp"
#include "runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillop::sidecar {

class SidecarHost : public log::EventSink {
 public:
  // The application's resource folder, or the resolver's failure text.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
  // The management API's loopback port once it has one.
  virtual std::optional<uint16_t> management_port() const { return std::nullopt; }
  // The management API's bearer token once it has one. A credential: it goes into a sidecar's
  // environment and is never logged.
  virtual std::optional<std::string> management_token() const { return std::nullopt; }
  // The agent runtime configured for an agent folder (session role only).
  virtual std::optional<std::string> agent_runtime_for(std::filesystem::path const&) const {
    return std::nullopt;
  }
  // Adds the environment of neighbouring services to a sidecar's launch: the device link's
  // signing authority (`QUILLOP_REMOTE_AUTHORITY`) and the proxy variables. "KEY=value" items.
  virtual void add_service_environment(std::vector<std::string>&) const {}

  // The search path for Node.js and other tools, with the login shell's answer kept for the
  // host's lifetime; shared with whatever else looks tools up (runtime detection), so the
  // login shell is asked once.
  process::system_binary::ToolSearchPath& tool_search_path() const { return *tool_search_path_; }
  std::shared_ptr<process::system_binary::ToolSearchPath> const& shared_tool_search_path() const {
    return tool_search_path_;
  }

 private:
  std::shared_ptr<process::system_binary::ToolSearchPath> const tool_search_path_ =
      std::make_shared<process::system_binary::ToolSearchPath>(process::Timings{}, runtime::system_clock());
};

// The staged resource folder and the running executable, spelled once for every area.
using identity::current_executable;
using identity::staged_resource_dir;

}  // namespace quillop::sidecar
