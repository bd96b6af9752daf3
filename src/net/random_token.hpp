#pragma once
// A per-launch secret: 32 bytes from the kernel's random source as 64 lower-case hex digits.
// Held in memory and handed to our own children only; never logged.
#include <expected>
#include <string>

namespace quillop::net {

// The token, or the reason the random source gave none.
std::expected<std::string, std::string> random_hex_token();

}  // namespace quillop::net
