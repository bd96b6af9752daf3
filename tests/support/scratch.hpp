#pragma once

// Helpers the infra tests share: a scratch folder per test and file reading.

#include <chrono>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::test_support {

// A fresh folder under the temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(ScratchDir const&) = delete;
  ScratchDir& operator=(ScratchDir const&) = delete;
  std::filesystem::path const& path() const { return path_; }
  std::filesystem::path operator/(std::string const& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(std::filesystem::path const& path);
void write_file(std::filesystem::path const& path, std::string const& content);
std::vector<std::string> read_lines(std::filesystem::path const& path);
// The names in `folder`, sorted: what a write leaves behind.
std::set<std::string> entries_of(std::filesystem::path const& folder);

// Returns once a file changed now gets a later change time than `path` has: the file system's
// clock (a tick of a few milliseconds) has moved past it. A test that must tell two changes apart
// by their times waits for that tick, not for a time to pass. Writes a probe file beside `path`;
// false when the clock did not move in a million writes.
bool wait_for_a_later_file_time(std::filesystem::path const& path);

// The last change time of the regular file at `path` as its stamp has it, in milliseconds since
// the Unix epoch (a failed expectation and 0 when there is none): the wall time a test's clock
// starts from, so that "just written" does not depend on how long the write took.
std::chrono::milliseconds file_changed_at(std::filesystem::path const& path);

// Writes `bytes` over the start of the file at `path` where it is (the same inode; a longer file
// keeps its tail), then puts its old modification time back: a change of the same size shows
// only in the bytes and the change time. False when a step failed.
bool rewrite_in_place(std::filesystem::path const& path, std::string_view bytes);

// True when `text` has the form "YYYY-MM-DD HH:MM:SS.mmm" (digits where the letters are).
bool is_log_timestamp(std::string_view text);

// The error of `result`, or a default error when it succeeded (so a comparison fails).
template <class T, class E>
E error_of(std::expected<T, E> const& result) {
  return result ? E{} : result.error();
}

}  // namespace quillop::test_support
