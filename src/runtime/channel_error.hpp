#pragma once

// The failure values the channels in this folder share.

#include <cstdint>

namespace quillop::runtime {

// The other side of a channel is gone (every sender dropped, or the receiver).
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

enum class TryRecvError : std::uint8_t { empty, closed };

}  // namespace quillop::runtime
