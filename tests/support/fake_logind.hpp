#pragma once

// A fake logind on a private system bus, so that the wake lock's real Inhibit path runs in
// tests: `PrivateSystemBus` starts a dbus-daemon of its own (ended by its pid with the object)
// and `FakeLogind` serves `org.freedesktop.login1.Manager.Inhibit` on it from a thread of its
// own. Each Inhibit is recorded with its four arguments and answered with the write end of a
// fresh pipe; the fake keeps the read end, so it sees the caller let go when every copy of the
// descriptor it handed out is closed (the read end then reports a hang-up), as logind does.
// Point the code under test at the bus with DBUS_SYSTEM_BUS_ADDRESS=`address()`.

#include "support/dbus_daemon.hpp"
#include "support/scratch.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quillop::test_support {

class PrivateSystemBus {
 public:
  // Starts the daemon and waits for its address; fails the test (ADD_FAILURE) and leaves the
  // address empty when it cannot.
  PrivateSystemBus();
  ~PrivateSystemBus();
  PrivateSystemBus(PrivateSystemBus const&) = delete;
  PrivateSystemBus& operator=(PrivateSystemBus const&) = delete;

  std::string const& address() const { return daemon_.address; }

 private:
  ScratchDir folder_;
  test_support::DbusDaemon daemon_;
};

struct InhibitCall {
  std::string what;
  std::string who;
  std::string why;
  std::string mode;
};

class FakeLogind {
 public:
  // Connects to `address`, takes "org.freedesktop.login1" and serves until destroyed. Fails the
  // test when the bus refuses.
  explicit FakeLogind(std::string const& address);
  ~FakeLogind();
  FakeLogind(FakeLogind const&) = delete;
  FakeLogind& operator=(FakeLogind const&) = delete;

  std::vector<InhibitCall> calls() const;
  // Whether the caller has closed every copy of the descriptor answered to call `index`.
  bool released(std::size_t index) const;
  // How many answered descriptors are still open somewhere.
  std::size_t held() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Waits up to `patience` (for deliveries over the bus and between processes, never for time
// under test) until `done` holds.
bool wait_for(std::function<bool()> const& done, std::chrono::milliseconds patience = std::chrono::seconds(60));

}  // namespace quillop::test_support
