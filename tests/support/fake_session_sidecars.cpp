#include "support/fake_session_sidecars.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"

namespace quillop::test_support {

FakeSessionSidecars::FakeSessionSidecars(std::size_t count)
    : node_("fake_session_sidecars/fake_session_sidecars.js", {"--count", std::to_string(count)},
            "fake session sidecars") {
  // The port file is written after ports.json, so the list is whole once the fake runs.
  if (!node_.running()) return;
  std::ifstream file(node_.state() / "ports.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) {
    ADD_FAILURE() << "the fake session sidecars wrote no port list";
    return;
  }
  for (auto const& port : parsed->as_array()) ports_.push_back(static_cast<std::uint16_t>(port.to_number<int>()));
  if (ports_.size() != count) ADD_FAILURE() << "the fake session sidecars listen on " << ports_.size() << " ports";
}

void FakeSessionSidecars::register_all(sidecar::SidecarRegistry& registry,
                                       std::vector<std::string> const& session_ids) const {
  for (std::size_t n = 0; n < session_ids.size() && n < ports_.size(); ++n) {
    process::SpawnOptions options;
    options.program = "/bin/sleep";
    options.arguments = {"/bin/sleep", "3600"};
    auto child = process::spawn_process_group(options, process::Timings{}, runtime::system_clock());
    if (!child) std::abort();
    sidecar::SessionSidecar entry(session_ids[n], node_.state(), std::move(*child), ports_[n]);
    entry.state = sidecar::SidecarState::healthy;
    std::lock_guard lock(registry.mutex);
    registry.manager.insert_sidecar_at_generation(
        session_ids[n], registry.manager.record_new_generation(session_ids[n]), std::move(entry));
  }
}

}  // namespace quillop::test_support
