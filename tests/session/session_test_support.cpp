/*
 * Makes and removes the scratch folders the session tests work in, moves whole file contents in
 * and out as raw bytes, and keeps emitted events for later inspection. The sink's event list and
 * failure text share one mutex, because a test thread may wait on the list while another thread
 * emits into it.
 */
#include "session_test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillop::session::testing {

namespace fs = std::filesystem;

namespace {

fs::path make_temporary_folder(char const* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so pattern already holds the real folder
  // name when it is returned.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}


}  // namespace

ScratchHome::ScratchHome() : path_(make_temporary_folder("quillop-session-scratch")) {
  fs::create_directories(data_dir());
}

ScratchHome::~ScratchHome() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void write_file(fs::path const& path, std::string const& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void append_file(fs::path const& path, std::string const& content) {
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

std::string read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::expected<void, std::string> RecordingSink::emit(std::string_view event,
                                                     std::string_view payload_json) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return std::unexpected(failure_);
    events_.push_back(EmittedEvent{std::string(event), std::string(payload_json)});
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all();
  return {};
}

std::vector<EmittedEvent> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t RecordingSink::count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

bool RecordingSink::wait_for_count(std::size_t count, std::chrono::milliseconds patience) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, patience, [&] { return events_.size() >= count; });
}

void RecordingSink::fail_with(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

}  // namespace quillop::session::testing
