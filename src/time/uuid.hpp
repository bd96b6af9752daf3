#pragma once

// UUIDs (RFC 4122): random version 4 for fresh ids, authorities and nonces, and
// name-based version 5 (SHA-1) for ids that must come out the same on every run.
// The text form is 36 lower-case characters, 8-4-4-4-12 hexadecimal digits with hyphens;
// the simple form is the same 32 digits without hyphens.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quillop::time {

enum class UuidError {
  invalid_length,     // neither 36 nor 32 characters
  invalid_character,  // a character that is not a hexadecimal digit, or a hyphen out of place
};

std::string_view describe(UuidError error);

// Fills `out` from the kernel's cryptographic random source, waiting for it to be ready.
// Without one the process stops (after writing "getrandom failed: no random source for "
// and `what` to stderr): an id or nonce that may repeat is worse than stopping.
void fill_from_kernel_random(std::span<std::uint8_t> out, std::string_view what);

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(Bytes const& bytes) : bytes_(bytes) {}

  // A version-4 UUID from the kernel's cryptographic random source.
  static Uuid random_v4();

  // The version-4 UUID of 16 bytes the caller drew from a cryptographic random source (its
  // version and variant bits set, the other 122 bits as given).
  static Uuid from_random_bytes(Bytes const& random);

  // The version-5 UUID of `name` (its bytes as given) in the namespace `namespace_id`.
  static Uuid name_based_v5(Uuid const& namespace_id, std::string_view name);

  // Reads the hyphenated or the simple form, hexadecimal digits in either case.
  static std::expected<Uuid, UuidError> parse(std::string_view text);

  // The namespaces RFC 4122 defines for name-based UUIDs.
  static Uuid namespace_dns();
  static Uuid namespace_url();

  Bytes const& bytes() const { return bytes_; }
  // The version number of the layout (4 for random, 5 for name-based).
  int version() const { return bytes_[6] >> 4; }

  // "886313e1-3b8a-5372-9b90-0c9aee199e5d"
  std::string to_string() const;
  // "886313e13b8a53729b900c9aee199e5d"
  std::string to_simple_string() const;

  friend bool operator==(Uuid const&, Uuid const&) = default;

 private:
  Bytes bytes_{};
};

// True when `text` is a UUID in the hyphenated form, in either case.
bool is_hyphenated_uuid(std::string_view text);

}  // namespace quillop::time
