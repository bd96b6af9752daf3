#pragma once

// The keystroke side of a terminal: writes to a copy of the non-blocking master, one at a
// time in arrival order (a lock of the writer's own, so a shell that reads nothing holds up
// only the writes to itself), asynchronously so that a full input buffer holds no thread.
// `close` cancels a write still pending, which then fails.
//
// Thread-safety: every member may be called from any thread at once; the descriptor is used
// only on the writer's strand.

#include "fs/unique_fd.hpp"
#include "runtime/mutex.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quillop::terminal {

class PtyWriter : public std::enable_shared_from_this<PtyWriter> {
 public:
  // Takes `master` (a non-blocking master descriptor). Requires: `strand` is a strand.
  PtyWriter(boost::asio::any_io_executor strand, fs::UniqueFd master);
  PtyWriter(PtyWriter const&) = delete;
  PtyWriter& operator=(PtyWriter const&) = delete;

  // Writes all of `bytes` unchanged; fails with the system's description of the error (a
  // closed writer's pending or later write: the cancellation's).
  boost::asio::awaitable<std::expected<void, std::string>> write(std::vector<std::uint8_t> bytes);

  // Closes the descriptor; a pending write fails.
  void close();

 private:
  boost::asio::awaitable<std::expected<void, std::string>> write_on_strand(std::vector<std::uint8_t> bytes);

  runtime::Mutex order_;
  boost::asio::any_io_executor strand_;
  // On the strand only.
  boost::asio::posix::stream_descriptor descriptor_;
  bool closed_ = false;
};

}  // namespace quillop::terminal
