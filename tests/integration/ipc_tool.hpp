#pragma once

// The bridge client the application ships (`quillop-ipc`), run as people and scripts run it:
// one request with what it prints, or `--events` tapping every event frame into a file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quillop::integration {

class BridgeClient;

struct IpcToolRun {
  int exit_code = -1;
  std::string out;  // what it printed on standard output
  std::string err;  // and on standard error
};

// Runs `quillop-ipc command args` with HOME at `home` and waits for it. `tag` names its
// output files in the home, so runs at once need different tags.
IpcToolRun run_ipc_tool(std::filesystem::path const& home, std::string const& command,
                        std::string const& args, std::string const& tag = "ipc");

// Starts `quillop-ipc command args` without waiting; `finish_ipc_tool` collects it.
struct IpcToolChild {
  pid_t pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;
};
IpcToolChild start_ipc_tool(std::filesystem::path const& home, std::string const& command,
                            std::string const& args, std::string const& tag);
// Waits up to `patience` for the child; one still running then is killed and answers exit
// code -1.
IpcToolRun finish_ipc_tool(IpcToolChild const& child,
                           std::chrono::milliseconds patience = std::chrono::seconds(60));

// `quillop-ipc --events` against the application, every event frame written to a file;
// ended (SIGTERM) with the object.
class IpcEventTap {
 public:
  explicit IpcEventTap(std::filesystem::path home);
  ~IpcEventTap();
  IpcEventTap(IpcEventTap const&) = delete;
  IpcEventTap& operator=(IpcEventTap const&) = delete;

  bool start();
  // Starts the tap and waits until it receives events: the tap connects a moment after it
  // starts, and what is emitted before that never reaches it, so a marker event is sent
  // through `client` until the tap has one.
  bool start_and_wait(BridgeClient& client);
  // Every frame so far, in order.
  std::vector<boost::json::object> frames() const;
  // Every frame of `name` so far, as "<payload text>".
  std::vector<std::string> payloads(std::string const& name) const;
  // And as the payloads themselves.
  std::vector<boost::json::value> payload_values(std::string const& name) const;

 private:
  std::filesystem::path home_;
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

}  // namespace quillop::integration
