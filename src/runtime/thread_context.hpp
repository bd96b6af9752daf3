#pragma once

// An io_context of its own, run by one named thread: for a component whose handlers chain by
// posts (a socket stack that ends every read with one, even when the bytes were already
// buffered). On a strand of the runtime each such post re-queues the strand on the shared
// queue, which wakes an idle worker and moves the strand to it; here a post made on the
// thread stays on the thread's own queue, with no lock and no wake-up. Posts from other
// threads are as cheap as anywhere. The thread runs one handler at a time, so what runs on it
// is serialised as on a strand.
//
// The owning service keeps it for as long as its tasks may run here (`Runtime::spawn_on`
// puts a task on it). Its destructor lets the work that is left end, up to `grace`, then
// stops what still runs and joins the thread.
//
// Thread-safety: `executor` and `running_here` may be called from any thread. Requires: the
// object is not destroyed on its own thread.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quillop::runtime {

class ThreadContext {
 public:
  // Starts the thread, named `name` (at most 15 characters are kept).
  explicit ThreadContext(std::string name,
                         std::chrono::milliseconds grace = std::chrono::seconds(5));
  ThreadContext(ThreadContext const&) = delete;
  ThreadContext& operator=(ThreadContext const&) = delete;
  ~ThreadContext();

  boost::asio::any_io_executor executor() const;
  // The context itself, for I/O objects whose completions this thread should run (a socket
  // stack's client). Hand work over through `executor`, which the destructor waits for.
  boost::asio::io_context& io_context() const;
  // Whether the caller runs on this context's thread.
  bool running_here() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace quillop::runtime
