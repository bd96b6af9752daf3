#pragma once
// Shared pieces of the sidecar tests: a captured log, a scratch resource tree whose server
// script is the scriptable fake sidecar, and a host over it.
#include "log/log_entry.hpp"
#include "support/log_capture.hpp"
#include "process/child_tree.hpp"
#include "runtime/clock.hpp"
#include "sidecar/host.hpp"
#include "sidecar/manager.hpp"

#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillop::test_support {

// A resource tree in a scratch folder: nodejs/bin/node (the system's Node.js),
// server-dist.js (the fake sidecar) and its configuration.
class FakeResources {
 public:
  FakeResources();
  ~FakeResources();
  std::filesystem::path const& dir() const { return dir_; }
  std::filesystem::path log_file() const { return dir_ / "fake.log"; }
  // Writes the fake's configuration; "log" is filled in.
  void configure(boost::json::object config) const;
  // The JSON lines the fake appended to its log, optionally only those of `event`.
  std::vector<boost::json::object> events(std::string_view event = {}) const;

 private:
  std::filesystem::path dir_;
};

class TestHost final : public sidecar::SidecarHost {
 public:
  explicit TestHost(std::filesystem::path resources) : resources_(std::move(resources)) {}
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return resources_;
  }
  std::optional<uint16_t> management_port() const override { return management_port_; }
  std::optional<std::string> management_token() const override { return management_token_; }
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override;
  std::vector<std::pair<std::string, std::string>> events() const;
  std::optional<uint16_t> management_port_;
  std::optional<std::string> management_token_;

 private:
  std::filesystem::path resources_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Ends, on release, every process still carrying this program's data-folder marker (only
// processes this program started carry it): a sidecar test's sidecars never outlive it,
// also when the test fails before it stops them. Ports need no lock: each program probes a
// band of its own (see port_band.hpp).
class SidecarSweep {
 public:
  SidecarSweep() = default;
  ~SidecarSweep();
  SidecarSweep(SidecarSweep const&) = delete;
  SidecarSweep& operator=(SidecarSweep const&) = delete;
};

// Another process taking a sidecar's port before the sidecar listens: configures the fake's
// "occupyPortOnce" (its first child has a process of ours, the occupier, take its port before
// it listens) and makes `manager`'s first free candidate its next one again, the port the
// first child is given. The occupier is ended with this object, whatever the outcome.
class PortOccupier {
 public:
  PortOccupier(FakeResources const& resources, sidecar::SidecarManager& manager);
  ~PortOccupier();
  PortOccupier(PortOccupier const&) = delete;
  PortOccupier& operator=(PortOccupier const&) = delete;

  uint16_t first_port() const { return first_port_; }
  // Written by the occupier once it listens on the first port.
  std::filesystem::path const& pid_file() const { return pid_file_; }

 private:
  std::filesystem::path pid_file_;
  uint16_t first_port_ = 0;
};

// Whether something listens on 127.0.0.1:`port`. A loopback connect is answered at once, so
// a plain blocking one needs no time-out.
bool accepts_connections(uint16_t port);

// A port of this program's own band that nothing listens on now, for a fake sidecar started
// by hand, searched from the band's top: the registries' counters hand the band out from its
// bottom, and no other program probes it.
uint16_t free_port_for_fake();

// A process group that sleeps for a minute, or one that has already exited (and been
// reaped), for registry records that need a child but no server.
process::ChildTree sleeper_child();
process::ChildTree exited_child();

// Runs `predicate` until it holds or `patience` passes.
bool eventually(std::function<bool()> const& predicate,
                std::chrono::milliseconds patience = std::chrono::seconds(60));

// Waits for `done`, moving `clock` on by `step` whenever something sleeps on it, so a blocking
// wait of the code under test passes in manual time. Gives up (and answers nothing) when
// `done` is not ready within `patience` of real time, which only a fault would need.
template <class T>
std::optional<T> drive_until(runtime::ManualClock& clock, std::future<T>& done,
                             std::chrono::milliseconds step,
                             std::chrono::milliseconds patience = std::chrono::seconds(60)) {
  auto const give_up = std::chrono::steady_clock::now() + patience;
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
    if (clock.sleeper_count() > 0) clock.advance(step);
  }
  return done.get();
}

// Whether a process (group leader) with this id still runs (a zombie counts as gone).
bool process_running(int pid);

// Whether our child `pid` has exited and can be reaped, without reaping it (its owner still
// does). Unlike `process_running`, this waits for every thread of a multi-threaded child: a
// killed Node.js shows its main thread as a zombie while the others are still exiting, and
// until they are gone the child is not reapable, so a liveness check still finds it running.
bool exited(int pid);

}  // namespace quillop::test_support
