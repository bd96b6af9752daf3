#pragma once

// A terminal manager over a runtime of its own and a manual clock, with real shells on real
// pseudo-terminals. `finish` runs an operation to its end, moving the clock on whenever the
// operation (or a kill it started) sleeps on it; the events are recorded as the interface
// would receive them.

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/shutdown.hpp"
#include "support/process_session.hpp"
#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"
#include "terminal/manager.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillop::terminal::testing {

// The events the manager emitted, in order.
class EventRecord {
 public:
  void add(std::string name, boost::json::value payload);
  // The bytes of every "terminal:data:<id>" event, joined.
  std::string output_of(std::string const& id) const;
  // The payloads of the data events of `id`, one text per event.
  std::vector<std::string> chunks_of(std::string const& id) const;
  std::size_t count(std::string const& name) const;
  // Waits (a bound for real processes, never a measured time) until `ready` holds.
  bool wait_until(std::function<bool()> const& ready, std::chrono::seconds patience = std::chrono::seconds(20)) const;
  bool wait_for_output(std::string const& id, std::string const& text) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, boost::json::value>> events_;
};

using test_support::session_members;

class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest();
  ~TerminalTest() override;

  // A fresh manager with `host` changes applied over the recording host.
  void rebuild(std::function<void(TerminalHost&)> adjust);

  template <class T>
  T finish(boost::asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto outcome = done->get_future();
    runtime_.spawn([](boost::asio::awaitable<T> work, std::shared_ptr<std::promise<T>> out) -> boost::asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        out->set_value();
      } else {
        out->set_value(co_await std::move(work));
      }
    }(std::move(task), done));
    pump_until_ready(outcome);
    return outcome.get();
  }

  std::expected<std::string, std::string> create(std::string id, std::string workspace = {});
  std::expected<void, std::string> write(std::string const& id, std::string const& text);
  // The shell's pid, asked of the shell.
  int shell_pid(std::string const& id);
  std::vector<std::string> ids() { return finish(manager_->ids()); }

  template <class F>
  void pump_until_ready(std::future<F>& outcome) {
    while (outcome.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
      if (clock_.sleeper_count() > 0) clock_.advance(std::chrono::milliseconds(5));
  }

  // Waits (a bound for real processes) until `ready` holds, moving the clock on whenever a
  // task sleeps on it: a self-clean that runs in the background checks the shell's exit on
  // this clock, and would wait for ever on a clock that nobody moves.
  bool pump_until(std::function<bool()> const& ready, std::chrono::seconds patience = std::chrono::seconds(20)) {
    auto const deadline = std::chrono::steady_clock::now() + patience;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (clock_.sleeper_count() > 0) clock_.advance(std::chrono::milliseconds(5));
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  test_support::ScopedVariable shell_{"SHELL", "/bin/bash"};
  test_support::ScratchDir workspace_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "term-test"}};
  runtime::ManualClock clock_;
  sidecar::shutdown::UpdateGate gate_;
  std::shared_ptr<EventRecord> events_ = std::make_shared<EventRecord>();
  std::shared_ptr<TerminalManager> manager_;
};

}  // namespace quillop::terminal::testing
