#include "support/scratch.hpp"

#include "fs/parsed_file_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quillop::test_support {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillop-infra-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(std::filesystem::path const& path, std::string const& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> read_lines(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> entries_of(std::filesystem::path const& folder) {
  std::set<std::string> names;
  for (auto const& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace quillop::test_support

namespace quillop::test_support {

bool wait_for_a_later_file_time(std::filesystem::path const& path) {
  auto changed_at = [](std::filesystem::path const& of) {
    struct stat status {};
    if (::stat(of.c_str(), &status) != 0) return timespec{};
    return status.st_ctim;
  };
  auto const before = changed_at(path);
  auto const probe = path.parent_path() / (path.filename().string() + ".file-time-probe");
  bool moved = false;
  for (int attempt = 0; attempt < 1'000'000 && !moved; ++attempt) {
    write_file(probe, "tick");
    auto const now = changed_at(probe);
    moved = now.tv_sec > before.tv_sec || (now.tv_sec == before.tv_sec && now.tv_nsec > before.tv_nsec);
  }
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return moved;
}

std::chrono::milliseconds file_changed_at(std::filesystem::path const& path) {
  auto const stamp = fs::file_stamp(path);
  EXPECT_TRUE(stamp) << path;
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::nanoseconds(stamp ? stamp->changed_ns : 0));
}

bool rewrite_in_place(std::filesystem::path const& path, std::string_view bytes) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool const written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  struct timespec const times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, status.st_mtim};
  return written && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool is_log_timestamp(std::string_view text) {
  std::string_view const shape = "0000-00-00 00:00:00.000";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool const digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace quillop::test_support
