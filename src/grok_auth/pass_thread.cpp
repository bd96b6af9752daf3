#include "grok_auth/pass_thread.hpp"

#include <boost/asio/io_context.hpp>

#include "net/http_client.hpp"
#include "runtime/thread_context.hpp"

namespace quillop::grok_auth {

PassThread::PassThread() = default;

PassThread::~PassThread() {
  std::lock_guard lock(mutex_);
  // From outside the thread the stop returns once the transfers are gone; a pass that still
  // holds the client then finds it stopped, and its last reference goes on the thread.
  if (http_) http_->stop();
  http_.reset();
  thread_.reset();
}

PassSite PassThread::site() {
  std::lock_guard lock(mutex_);
  if (!thread_) {
    thread_ = std::make_unique<runtime::ThreadContext>("quillop-grok");
    http_ = std::make_shared<net::HttpClient>(thread_->io_context());
  }
  return PassSite{.executor = thread_->executor(), .http = http_};
}

}  // namespace quillop::grok_auth
