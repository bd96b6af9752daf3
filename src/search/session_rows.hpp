#pragma once

// The rows of `sessions.json` as searches see them: parsed once per version of the file, so a
// search over 10,000 sessions pays a `stat` rather than a parse. A version is the file's
// identity: device, inode, size, modification and change times. The writers replace the file
// by a rename, which gives every version a new inode; a version whose modification time is
// not well before the moment it was read is never kept, because file times are coarse and a
// second in-place write within the same tick would leave every field of the identity equal.
//
// Thread-safe: concurrent searches share one snapshot; the parse of a new version runs under
// the cache's own lock, which nothing else is held under.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "runtime/clock.hpp"

namespace quillop::search {

// The whole array of `<data_dir>/sessions.json`: "Failed to read sessions.json: …",
// "Failed to parse sessions.json: …".
std::expected<boost::json::array, std::string> read_sessions_json(std::filesystem::path const& data_dir);

class SessionRows {
 public:
  struct Snapshot {
    boost::json::array rows;
    // The first row of each string id.
    std::unordered_map<std::string, boost::json::value const*> by_id;
  };

  // How much older than the read a version's modification and change times must be to be kept.
  static constexpr std::chrono::seconds kSettledAge{2};

  // The settled rule reads `clock`'s system time, the file times' clock; tests move it
  // forward rather than wait. `clock` outlives the cache.
  explicit SessionRows(runtime::Clock const& clock = runtime::system_clock()) : clock_(&clock) {}

  // The rows the file holds now, or the read's error text (nothing is kept then).
  std::expected<std::shared_ptr<Snapshot const>, std::string> current(std::filesystem::path const& data_dir);

 private:
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(Identity const&, Identity const&) = default;
  };
  static std::optional<Identity> identity_of(std::filesystem::path const& file);

  runtime::Clock const* clock_;
  std::mutex mutex_;
  std::filesystem::path data_dir_;
  std::optional<Identity> identity_;
  std::shared_ptr<Snapshot const> snapshot_;
};

}  // namespace quillop::search
