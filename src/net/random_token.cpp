/*
 * Calls getrandom until the whole buffer is filled, spells the bytes out in hex and wipes the raw
 * copy before returning.
 */
#include "net/random_token.hpp"

#include "base/os_error.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>
#include <array>
#include <cerrno>

namespace quillop::net {

std::expected<std::string, std::string> random_hex_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error_text(errno));
    }
    // A call may deliver fewer bytes than asked, so the next one continues behind them.
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    // High half first: 0xa7 becomes "a", then "7".
    token.push_back(digits[byte >> 4]);
    token.push_back(digits[byte & 0x0f]);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

}  // namespace quillop::net
