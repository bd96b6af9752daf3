/*
 * Gives terminal tests a manager wired to an in-memory event log. The manager's `emit` callback
 * appends events to a record guarded by a mutex, and the tests read that record back by polling it
 * with predicates. `rebuild` replaces the manager but keeps the same record, so output from before
 * a rebuild is still found afterwards.
 */
#include "terminal/terminal_fixture.hpp"

#include <boost/json/serialize.hpp>


namespace quillop::terminal::testing {

void EventRecord::add(std::string name, boost::json::value payload) {
  {
    // The lock ends with this inner block, before the notify, so a woken waiter does not run
    // straight into a mutex that is still held.
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(name), std::move(payload));
  }
  changed_.notify_all();
}

// Picks events whose name is exactly "terminal:data:" plus the id. The payload is a JSON array
// with one number per byte, so [104, 105] becomes "hi".
std::vector<std::string> EventRecord::chunks_of(std::string const& id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto const& [name, payload] : events_) {
    if (name != "terminal:data:" + id) continue;
    std::string bytes;
    for (auto const& byte : payload.as_array()) bytes.push_back(static_cast<char>(byte.to_number<int>()));
    out.push_back(std::move(bytes));
  }
  return out;
}

std::string EventRecord::output_of(std::string const& id) const {
  std::string joined;
  for (auto const& chunk : chunks_of(id)) joined += chunk;
  return joined;
}

std::size_t EventRecord::count(std::string const& name) const {
  std::lock_guard lock(mutex_);
  std::size_t found = 0;
  for (auto const& event : events_) found += event.first == name;
  return found;
}

// `ready` runs without the mutex held, because predicates such as `output_of` lock it themselves
// and it is not recursive. An event that arrives between the check and the wait is not lost: the
// short timeout leads to another check. `ready` is tested before the deadline, so even zero
// patience checks once.
bool EventRecord::wait_until(std::function<bool()> const& ready, std::chrono::seconds patience) const {
  // Woken by each event, and at least every few milliseconds for what no event announces (a
  // process that ended).
  auto const deadline = std::chrono::steady_clock::now() + patience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

// Searches the joined output, so a text split over two chunks is found, and one that arrived
// before the call matches at once.
bool EventRecord::wait_for_output(std::string const& id, std::string const& text) const {
  return wait_until([&] { return output_of(id).find(text) != std::string::npos; });
}

TerminalTest::TerminalTest() {
  rebuild({});
}

TerminalTest::~TerminalTest() {
  // The terminals are closed while the runtime still runs; stopping comes last.
  if (manager_) (void)finish(manager_->close_all());
  runtime_.stop();
}

void TerminalTest::rebuild(std::function<void(TerminalHost&)> adjust) {
  TerminalHost host;
  host.emit = [events = events_](std::string name, boost::json::value payload) {
    events->add(std::move(name), std::move(payload));
  };
  // `adjust` runs after `emit` is set, so a test can replace the recording callback as well as set
  // other host members.
  if (adjust) adjust(host);
  manager_ = std::make_shared<TerminalManager>(runtime_, clock_, Timings{}, gate_, std::move(host));
}

// An empty workspace means the fixture's own scratch folder, and an empty id is passed as no id at
// all.
std::expected<std::string, std::string> TerminalTest::create(std::string id, std::string workspace) {
  return finish(manager_->create(CreateRequest{.workspace_path = workspace.empty() ? workspace_.path().string() : workspace,
                                               .rows = 24,
                                               .cols = 80,
                                               .sidecar_port = 4321,
                                               .terminal_id = id.empty() ? std::nullopt : std::optional(id)}));
}

std::expected<void, std::string> TerminalTest::write(std::string const& id, std::string const& text) {
  return finish(manager_->write(id, std::vector<std::uint8_t>(text.begin(), text.end())));
}

// Asks the shell to print its own pid between "pid=" and "=", and returns -1 if the write fails or
// no answer comes in time. Output older than the call is cut off by `before`, so an earlier answer
// is not read again.
int TerminalTest::shell_pid(std::string const& id) {
  auto const before = events_->output_of(id).size();
  if (!write(id, "echo pid=$$=\n")) return -1;
  int pid = -1;
  events_->wait_until([&] {
    auto const text = events_->output_of(id).substr(before);
    // The echoed command line shows "$$"; only the answer has digits there.
    for (auto at = text.find("pid="); at != std::string::npos; at = text.find("pid=", at + 1)) {
      // The closing "=" proves the number is complete: with "pid=42" received so far the loop
      // finds no end and waits, and once "pid=4217=" is there it yields 4217.
      auto const end = text.find('=', at + 4);
      if (end == std::string::npos || end == at + 4) continue;
      auto const digits = text.substr(at + 4, end - at - 4);
      if (digits.find_first_not_of("0123456789") == std::string::npos) {
        pid = std::stoi(digits);
        return true;
      }
    }
    return false;
  });
  return pid;
}

}  // namespace quillop::terminal::testing
