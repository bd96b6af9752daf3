#pragma once

// The wiki tests' application handle: one recording sink, installed once per program as the
// process-wide handle (it can be set only once), so every test sees the status events the
// coordinator sends.

#include <string>
#include <utility>
#include <vector>

namespace quillop::wiki_test {

struct SentEvent {
  std::string name;
  std::string payload;
};

// Installs the recording sink unless it already is the handle; false when another handle
// was installed first (the events then cannot be seen).
bool install_app_events();
// Every event sent since the last `clear_app_events`, in order.
std::vector<SentEvent> app_events();
void clear_app_events();

}  // namespace quillop::wiki_test
