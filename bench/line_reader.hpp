#pragma once

// Reads whole lines from a socket, one recv of up to `Chunk` bytes per arrival, as a client
// of the bridge would.

#include <sys/socket.h>

#include <cstddef>
#include <string>

namespace bench {

template <std::size_t Chunk>
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Each byte is looked at once for the line's end: a long answer arriving in many chunks
  // is not scanned again from its start at every arrival.
  bool next(std::string& line) {
    for (;;) {
      if (auto end = pending_.find('\n', scanned_); end != std::string::npos) {
        line.assign(pending_, 0, end);
        pending_.erase(0, end + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = pending_.size();
      char buffer[Chunk];
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
  std::size_t scanned_ = 0;  // the bytes of `pending_` known to hold no line end
};

}  // namespace bench
