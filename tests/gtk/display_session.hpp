#pragma once

// A virtual display and a private session bus for one test: `Xvfb -displayfd` on a free display
// number and a `dbus-daemon` on a configuration of its own, in a scratch folder, so that no test
// ever draws on the developer's screen or talks on their bus. Both are ended by their pids when
// the object goes.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillop::gtk_test {

class DisplaySession {
 public:
  // Starts both; fails the test (and returns null) when either does not come up.
  static std::unique_ptr<DisplaySession> start(std::filesystem::path const& folder);
  ~DisplaySession();
  DisplaySession(DisplaySession const&) = delete;
  DisplaySession& operator=(DisplaySession const&) = delete;

  std::string const& display() const { return display_; }
  std::string const& bus_address() const { return bus_address_; }
  // DISPLAY and the session bus, for the application under test: this session's own bus, or
  // the one at `bus_address` (a test's private bus with its fake desktop services).
  std::vector<std::pair<std::string, std::string>> environment(std::string const& bus_address = {}) const;

  // Runs `argv` (a tool of the display: xdotool, import, xwininfo) with DISPLAY set and
  // returns its standard output; `exit_code` gets its status.
  std::string run_tool(std::vector<std::string> const& argv, int* exit_code = nullptr) const;

 private:
  DisplaySession() = default;
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
  std::string display_;
  std::string bus_address_;
  std::filesystem::path folder_;
};

}  // namespace quillop::gtk_test
