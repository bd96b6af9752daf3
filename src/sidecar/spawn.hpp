#pragma once
// Finding the Node.js runtime and the server script for a sidecar launch, explaining a
// missing runtime or an immediate exit, and testing whether a loopback port is free. The
// lookups run again for every launch, so a changed installation is picked up at the next
// start. Nothing here fails: misses are answered as nothing or false and logged.
// Every function may run on any thread.
#include "process/child_tree.hpp"
#include "sidecar/host.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace quillop::runtime {
class Clock;
}

namespace quillop::sidecar::spawn {

// `resources`/nodejs/bin/node.
std::filesystem::path node_path_in_resources(std::filesystem::path const& resources);

// The packaged runtime, then the one beside the executable, then "node" on the tool search
// path; each hit and the final miss are logged.
std::optional<std::filesystem::path> find_node_executable(SidecarHost const& host);

// "server-dist.js" in the resource folder, else the legacy "server/index.ts".
std::optional<std::filesystem::path> find_server_script(SidecarHost const& host);

// The text that says what was looked at; logged at error level and answered.
std::string diagnose_node_not_found(SidecarHost const& host);

// "exited with code N", "terminated by signal N (NAME)..." or "exited with unknown status".
std::string describe_exit_status(process::ExitStatus status);
// The same for a raw wait status.
std::string describe_wait_status(int wait_status);

// "Node process exited immediately: ..."; logged at error level and answered.
std::string diagnose_immediate_exit(process::ExitStatus status, std::filesystem::path const& node);

// Blocks for `pause` on `clock` (the timings' `immediate_exit_pause`), the wait before an
// immediately exited child is reported, with `registry_lock` released: the main thread's synchronous commands take the
// same lock and must not wait behind a launch that has already failed. Takes the lock again
// before it returns; the registry may have changed meanwhile.
// Requires: `registry_lock` holds the registry mutex.
void pause_before_reporting_immediate_exit(std::unique_lock<std::mutex>& registry_lock,
                                           runtime::Clock& clock, std::chrono::nanoseconds pause);

// Whether a listening socket can be bound on 127.0.0.1:`port` right now.
bool is_port_available(uint16_t port);

// Whether `path` is on the process-wide list of runtimes that crashed (never filled here).
bool is_node_crashed(std::filesystem::path const& path);

}  // namespace quillop::sidecar::spawn
