#pragma once

// A private `dbus-daemon` for one test, on a configuration file the caller wrote: started with
// `--print-address`, its address read with a bound (a daemon that prints nothing must not hang
// the test), ended by its pid.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quillop::test_support {

struct DbusDaemon {
  pid_t pid = -1;
  std::string address;  // empty when it did not come up (the test has failed then)
};

// Starts the daemon; a failure to start or to print an address fails the test.
DbusDaemon start_dbus_daemon(std::filesystem::path const& config);
// Ends and reaps it; nothing when it never started.
void stop_dbus_daemon(DbusDaemon& daemon);

}  // namespace quillop::test_support
