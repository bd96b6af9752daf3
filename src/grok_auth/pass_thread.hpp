#pragma once

// Where the manager's locked passes run: a thread of the sign-in service's own
// (runtime/thread_context.hpp) and an HTTP client whose sockets that thread watches.
//
// A grant at the refresh threshold meets its callers in a burst (a thousand at once): on the
// runtime's workers the pass, its socket events and its blocking-pool completions would each
// wait in the shared queue behind the callers' starts, so the callers' work and the refresh
// would run one after the other. Here they overlap: only the waking of the callers is left
// after the refresh.
//
// The thread starts with the first pass (a process that never refreshes keeps no thread for
// it). The client is the shared one's twin: the settings travel with each request (the
// "xai-sub" proxy, the CA file, connect-to entries, `OauthClient`), so only the context the
// client runs on differs.
//
// Destruction stops the client (its transfers end at once), then lets the thread end the work
// that is left (an aborted pass unwinding) within the context's grace, and joins it. Stop the
// manager first, so that no pass starts here any more.
//
// Thread-safety: `site` may be called from any thread. Requires: not destroyed on its own
// thread or on a runtime worker (it joins the thread).

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace quillop::net {
class HttpClient;
}  // namespace quillop::net

namespace quillop::runtime {
class ThreadContext;
}  // namespace quillop::runtime

namespace quillop::grok_auth {

// An executor that one thread runs, and a client whose completions resume on that thread.
struct PassSite {
  boost::asio::any_io_executor executor;
  std::shared_ptr<net::HttpClient> http;
};

class PassThread {
 public:
  PassThread();
  PassThread(PassThread const&) = delete;
  PassThread& operator=(PassThread const&) = delete;
  ~PassThread();

  // The thread's executor and its client, both started on the first call.
  PassSite site();

 private:
  std::mutex mutex_;
  // Guarded by mutex_; the client goes before the thread it runs on.
  std::unique_ptr<runtime::ThreadContext> thread_;
  std::shared_ptr<net::HttpClient> http_;
};

}  // namespace quillop::grok_auth
