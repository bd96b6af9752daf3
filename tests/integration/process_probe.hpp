#pragma once
// What the integration tests read off the processes an app started: their command lines and
// environments through /proc, which of them carry a test home's data-folder marker, and the
// global sidecar's port file.
#include "integration/app_process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillop::integration {

std::string read_proc(int pid, char const* file);
std::vector<std::string> split_nul(std::string const& text);
// Running and not a zombie.
bool alive(int pid);
// The processes started on behalf of this test: they carry its home's data-folder marker.
std::vector<int> our_processes(std::filesystem::path const& home);

// Whatever happens in the test, nothing it started outlives it.
struct ProcessSweep {
  std::filesystem::path home;
  ~ProcessSweep();
};

bool eventually(std::function<bool()> const& predicate,
                std::chrono::milliseconds patience = std::chrono::seconds(60));
std::optional<uint16_t> port_file(TemporaryHome const& home);
// The pid of our sidecar listening on `port` (by its "--port" argument), or -1.
int sidecar_pid_on(uint16_t port, std::filesystem::path const& home);
std::map<std::string, std::string> environment_of(int pid);
// "X-Quillop-Caller: <secret>" of our sidecar on `port`, read from its launch environment as
// only a process of the same user can: how a test talks to a sidecar as the app does.
std::string caller_secret_line(uint16_t port, std::filesystem::path const& home);

}  // namespace quillop::integration
