#pragma once
// A sidecar process for the device link's tests, started on a free port of this program's
// band with this run's remote authority and a caller secret in its environment, as every
// sidecar start hands them over: either the scriptable fake (its requests recorded with
// whether their signature was right) or the real server script in the session role.
#include "net/caller_secret.hpp"
#include "process/child_tree.hpp"
#include "sidecar/manager.hpp"
#include "support/refused_port.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillop::device_link::testing {

enum class SidecarScript { fake, real_session };

class RemoteSidecar {
 public:
  // Starts the sidecar and waits until it accepts connections (and, for the real script,
  // until it is ready); `session_id` is the real script's session.
  explicit RemoteSidecar(SidecarScript script, std::string session_id = "s1");
  ~RemoteSidecar();
  RemoteSidecar(RemoteSidecar const&) = delete;
  RemoteSidecar& operator=(RemoteSidecar const&) = delete;

  uint16_t port() const { return port_; }
  int pid() const { return child_ ? child_->pid() : -1; }
  std::filesystem::path const& home() const { return home_.path(); }
  // The fake's script: "METHOD /path" -> answers served in turn, the last repeating.
  void script(std::string const& method_and_path, boost::json::array answers);
  // The fake's recorded requests, in order.
  std::vector<boost::json::object> requests() const;
  // Registers the sidecar in `registry` as the session's: healthy unless said otherwise; a
  // `process_exited` record stands for a sidecar whose process has gone.
  enum class Record { healthy, starting, process_exited };
  void register_for(sidecar::SidecarRegistry& registry, std::string const& session_id,
                    Record record = Record::healthy) const;

 private:
  test_support::SidecarSweep sweep_;
  test_support::FakeResources resources_;
  test_support::ScratchDir home_;
  uint16_t port_ = 0;
  net::CallerSecret secret_;
  std::optional<process::ChildTree> child_;
  boost::json::object routes_;
};

using test_support::refused_port;

}  // namespace quillop::device_link::testing
