/*
 * Builds, reads and prints 16-byte UUIDs. Fresh bytes come from the kernel and name-based ones
 * from a SHA-1 digest; both pass through with_version, which stamps the layout bits last so that
 * the source cannot disturb them. Parsed text and the two fixed namespaces skip that step and keep
 * their bytes as given. A failing random source or digest ends the process, while bad text comes
 * back as an error value.
 */
#include "time/uuid.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quillop::time {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The -1 lets a caller test for a bad digit before it combines two values into a byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The version replaces the high half of byte 6 and the variant the top two bits of byte 8: with
// version 4, 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
Uuid with_version(Uuid::Bytes bytes, int version) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return Uuid(bytes);
}

std::string hex_text(Uuid::Bytes const& bytes, bool hyphens) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives 8-4-4-4-12 digits.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += hex_digits[bytes[i] >> 4];
    out += hex_digits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

void fill_from_kernel_random(std::span<std::uint8_t> out, std::string_view what) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // One call may return fewer bytes than asked for, so the loop carries on after those already
    // filled; a signal just repeats the call.
    ssize_t const got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The text is a view that may lack a terminating zero, so its length is passed along.
      std::fprintf(stderr, "getrandom failed: no random source for %.*s\n", static_cast<int>(what.size()), what.data());
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::string_view describe(UuidError error) {
  switch (error) {
    case UuidError::invalid_length: return "invalid UUID length";
    case UuidError::invalid_character: return "invalid character in UUID";
  }
  return "invalid UUID";
}

Uuid Uuid::random_v4() {
  Bytes bytes{};
  // Ids double as authorities.
  fill_from_kernel_random(bytes, "a UUID");
  return with_version(bytes, 4);
}

Uuid Uuid::from_random_bytes(Bytes const& random) { return with_version(random, 4); }

Uuid Uuid::name_based_v5(Uuid const& namespace_id, std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The namespace bytes must be hashed before the name, or the ids would differ from those of
  // other RFC 4122 implementations. The first failed step skips the rest.
  bool const hashed = context != nullptr && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, namespace_id.bytes_.data(), namespace_id.bytes_.size()) == 1 &&
                      EVP_DigestUpdate(context, name.data(), name.size()) == 1 &&
                      EVP_DigestFinal_ex(context, digest.data(), &digest_length) == 1;
  EVP_MD_CTX_free(context);
  if (!hashed || digest_length < 16) {
    // SHA-1 is built into every OpenSSL; failing here means the library is unusable.
    std::fputs("SHA-1 digest unavailable for a name-based UUID\n", stderr);
    std::abort();
  }
  Bytes bytes{};
  // SHA-1 yields 20 bytes; the last four are dropped.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
  return with_version(bytes, 5);
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
  bool const hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::unexpected(UuidError::invalid_length);
  Bytes bytes{};
  std::size_t position = 0;
  // The length check keeps every index in range: 32 digits plus 4 hyphens end exactly at 36.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[position] != '-') return std::unexpected(UuidError::invalid_character);
      ++position;
    }
    int const high = hex_value(text[position]);
    int const low = hex_value(text[position + 1]);
    if (high < 0 || low < 0) return std::unexpected(UuidError::invalid_character);
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    position += 2;
  }
  return Uuid(bytes);
}

Uuid Uuid::namespace_dns() {
  return Uuid(Bytes{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});
}

Uuid Uuid::namespace_url() {
  return Uuid(Bytes{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});
}

std::string Uuid::to_string() const { return hex_text(bytes_, true); }

std::string Uuid::to_simple_string() const { return hex_text(bytes_, false); }

// The length test comes first because parse also takes the 32-digit form.
bool is_hyphenated_uuid(std::string_view text) { return text.size() == 36 && Uuid::parse(text).has_value(); }

}  // namespace quillop::time
