/*
 * Checks minisign signatures over bytes in memory or a file on disk. Input passes through two
 * layers: base64 text decodes to a whole minisign file, whose own base64 lines are then cut into
 * fixed-size fields. Both public checks parse the key first and the signature second, then compare
 * key ids, verify the data signature and last verify the signature over the trusted comment. The
 * only state kept between calls is whether libsodium started, settled at the first decode and so
 * ahead of any verification. The inner helpers return the bare reason for a failure, and the
 * exported functions put the context in front.
 */
#include "managed_codex/minisign.hpp"

#include "base/os_error.hpp"
#include "base/try.hpp"
#include "fs/unique_fd.hpp"
#include "text/utf8.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace quillop::managed_codex {
namespace {

// The trailing space belongs to the prefix, so a line with nothing after the colon is refused.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 0 on the first start, 1 when already started and -1 on failure, so both
// non-negative results count. The static runs it once even under concurrent first calls, and a
// failed start is remembered for the rest of the process.
bool sodium_ready() {
  static bool const ready = sodium_init() >= 0;
  return ready;
}

// Standard base64 with exact padding, nothing skipped.
std::expected<std::string, std::string> decode_base64(std::string_view encoded) {
  // Each verification decodes a key and a signature first, so this check also covers the hashing
  // and verifying calls, which have none of their own.
  if (!sodium_ready()) return std::unexpected(std::string("the signature library cannot start"));
  // Room for the decoded bytes plus a spare group, since the division drops an incomplete one: 100
  // characters give 78 bytes of space for the 74 that a signature line holds.
  std::string out(encoded.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  char const* end = nullptr;
  // Because end is passed, libsodium can stop at a character it does not accept and still return
  // success; trailing text such as a carriage return is caught only by comparing end with the end
  // of the input.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), encoded.data(), encoded.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != encoded.data() + encoded.size())
    return std::unexpected(std::string("invalid base64 encoding"));
  out.resize(length);
  return out;
}

// The lines of a minisign file; a final line feed ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. Empty text gives no lines, and two line
  // feeds in a row give an empty line that counts. A carriage return stays on its line, so a
  // base64 line ending in one fails to decode.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto const newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

std::string key_id_text(std::array<unsigned char, 8> const& id) {
  // The key id as the little-endian number minisign prints.
  std::string out;
  // The last byte comes first: 01 02 03 04 05 06 07 08 prints as 0807060504030201. Testing before
  // the decrement lets the unsigned index cover 0 and still end the loop.
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_public_key_file(std::string_view text) {
  auto const lines = lines_of(text);
  if (lines.size() != 2) return std::unexpected(fmt::format("public key has {} lines, expected 2", lines.size()));
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected(std::string("public key lacks its untrusted comment"));
  auto decoded = decode_base64(lines[1]);
  if (!decoded) return std::unexpected("public key line: " + decoded.error());
  // 2 algorithm bytes, 8 of key id and 32 of key make 42. The copies below use fixed offsets and
  // rely on this exact size.
  if (decoded->size() != 42) return std::unexpected(fmt::format("public key has {} bytes, expected 42", decoded->size()));
  if (decoded->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("unsupported public key algorithm"));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), decoded->data() + 2, 8);
  std::memcpy(key.key.data(), decoded->data() + 10, 32);
  return key;
}

std::expected<MinisignSignature, std::string> parse_signature_file(std::string_view text) {
  auto const lines = lines_of(text);
  if (lines.size() != 4) return std::unexpected(fmt::format("signature has {} lines, expected 4", lines.size()));
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected(std::string("signature lacks its untrusted comment"));
  if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("signature lacks its trusted comment"));
  auto decoded = decode_base64(lines[1]);
  if (!decoded) return std::unexpected("signature line: " + decoded.error());
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74, which the offsets 2 and 10 below
  // depend on.
  if (decoded->size() != 74) return std::unexpected(fmt::format("signature has {} bytes, expected 74", decoded->size()));
  MinisignSignature signature;
  // The case of the second letter alone decides whether the signature is later checked against a
  // digest or against the data itself.
  if (decoded->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (decoded->compare(0, 2, "Ed") == 0) {
    signature.prehashed = false;
  } else {
    return std::unexpected(std::string("unsupported signature algorithm"));
  }
  std::memcpy(signature.key_id.data(), decoded->data() + 2, 8);
  std::memcpy(signature.signature.data(), decoded->data() + 10, 64);
  // Kept byte for byte without its prefix, because the global signature covers exactly this text;
  // trimming even one space would make verify_global fail.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global) return std::unexpected("global signature line: " + global.error());
  if (global->size() != 64) return std::unexpected(fmt::format("global signature has {} bytes, expected 64", global->size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

// Equal ids prove nothing about the data. The comparison lets a signature made with another key be
// reported with both ids instead of as a bare verification failure.
std::expected<void, std::string> check_key_id(MinisignPublicKey const& key, MinisignSignature const& signature) {
  if (signature.key_id != key.key_id)
    return std::unexpected(fmt::format("signature key id {} does not match public key id {}",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  return {};
}

bool verify_detached(std::array<unsigned char, 64> const& signature, unsigned char const* data, std::size_t size,
                     MinisignPublicKey const& key) {
  return crypto_sign_verify_detached(signature.data(), data, size, key.key.data()) == 0;
}

// Rebuilds the signed message: the 64 raw signature bytes, then the comment, so a 20-byte comment
// gives 84 bytes. This binds the comment to one data signature, and it cannot be moved to another.
std::expected<void, std::string> verify_global(MinisignPublicKey const& key, MinisignSignature const& signature) {
  std::vector<unsigned char> signed_part(signature.signature.begin(), signature.signature.end());
  signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!verify_detached(signature.global_signature, signed_part.data(), signed_part.size(), key))
    return std::unexpected(std::string("trusted comment signature verification failed"));
  return {};
}

// The whole check over bytes in memory, both algorithms.
std::expected<void, std::string> verify_in_memory(std::string_view data, MinisignPublicKey const& key,
                                                  MinisignSignature const& signature) {
  QUILLOP_TRY_VOID(check_key_id(key, signature));
  bool verified = false;
  if (signature.prehashed) {
    // Unkeyed and 64 bytes long, as the signature was made over this digest in place of the data.
    // verify_minisign_file builds the same digest from chunks.
    std::array<unsigned char, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<unsigned char const*>(data.data()), data.size(),
                       nullptr, 0);
    verified = verify_detached(signature.signature, digest.data(), digest.size(), key);
  } else {
    verified = verify_detached(signature.signature, reinterpret_cast<unsigned char const*>(data.data()), data.size(), key);
  }
  if (!verified) return std::unexpected(std::string("signature verification failed"));
  return verify_global(key, signature);
}

}  // namespace

std::expected<std::string, std::string> base64_to_string(std::string_view encoded, std::string_view label) {
  auto decoded = decode_base64(encoded);
  if (!decoded) return std::unexpected(fmt::format("[managed-codex] Invalid {} base64: {}", label, decoded.error()));
  // Only the outer layer has to be text. The key and signature bytes are still base64 inside it
  // and later go through decode_base64 directly, without this check.
  if (auto fault = text::utf8_fault_text(*decoded))
    return std::unexpected(fmt::format("[managed-codex] Invalid {} UTF-8: {}", label, *fault));
  return std::move(*decoded);
}

std::expected<MinisignPublicKey, std::string> managed_minisign_public_key(std::string_view key_base64) {
  QUILLOP_TRY(auto text, base64_to_string(key_base64, "public key"));
  // An empty setting decodes without error to empty text and is refused here for having 0 lines.
  auto key = parse_public_key_file(text);
  if (!key) return std::unexpected("[managed-codex] Invalid minisign public key: " + key.error());
  return *key;
}

std::expected<MinisignSignature, std::string> managed_minisign_signature(std::string_view encoded,
                                                                         std::string_view label) {
  QUILLOP_TRY(auto text, base64_to_string(encoded, label));
  auto signature = parse_signature_file(text);
  if (!signature) return std::unexpected(fmt::format("[managed-codex] Invalid {}: {}", label, signature.error()));
  return std::move(*signature);
}

std::expected<void, std::string> verify_minisign_bytes(std::string_view data, std::string_view encoded,
                                                       std::string_view label, std::string_view key_base64) {
  // The key is parsed before the signature, so when both are unreadable the key's error is the one
  // returned.
  QUILLOP_TRY(auto key, managed_minisign_public_key(key_base64));
  QUILLOP_TRY(auto signature, managed_minisign_signature(encoded, label));
  if (auto verified = verify_in_memory(data, key, signature); !verified)
    return std::unexpected(fmt::format("[managed-codex] {} signature mismatch: {}", label, verified.error()));
  return {};
}

std::expected<void, std::string> verify_minisign_file(std::filesystem::path const& path, std::string_view encoded,
                                                      std::string_view key_base64) {
  QUILLOP_TRY(auto key, managed_minisign_public_key(key_base64));
  QUILLOP_TRY(auto signature, managed_minisign_signature(encoded, "artifact signature"));
  auto const mismatch = [](std::string const& text) {
    return std::unexpected("[managed-codex] Artifact signature mismatch: " + text);
  };
  // The two paths refuse a foreign key id at different points: the legacy one after the whole file
  // is in memory, with the mismatch text, the other before the file is opened.
  if (!signature.prehashed) {
    // The legacy algorithm signs the bytes themselves: no stream can check it.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected("[managed-codex] Failed to read artifact: " + base::os_error_text(errno));
    std::string bytes;
    char buffer[kSignatureChunkBytes];
    while (true) {
      ssize_t const n = ::read(fd.get(), buffer, sizeof buffer);
      // A read interrupted by a signal has delivered nothing, so it is repeated rather than
      // reported.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected("[managed-codex] Failed to read artifact: " + base::os_error_text(errno));
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (auto verified = verify_in_memory(bytes, key, signature); !verified) return mismatch(verified.error());
    return {};
  }
  if (auto matches = check_key_id(key, signature); !matches)
    return std::unexpected("[managed-codex] Cannot initialize artifact signature verifier: " + matches.error());
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected("[managed-codex] Failed to open artifact: " + base::os_error_text(errno));
  crypto_generichash_state state;
  // BLAKE2b mixes the output length into its starting state, so the 64 here must equal the length
  // given to crypto_generichash_final.
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<unsigned char> buffer(kSignatureChunkBytes);
  // The digest does not depend on where the chunks are cut, so short reads do no harm. With full
  // reads, a 200,000-byte file takes three chunks of 65,536, one of 3,392 and a final read of 0
  // that ends the loop.
  while (true) {
    ssize_t const n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("[managed-codex] Failed to read artifact: " + base::os_error_text(errno));
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, 64> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (!verify_detached(signature.signature, digest.data(), digest.size(), key))
    return mismatch("signature verification failed");
  if (auto global = verify_global(key, signature); !global) return mismatch(global.error());
  return {};
}

}  // namespace quillop::managed_codex
