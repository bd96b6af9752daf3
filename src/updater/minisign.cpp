/*
 * Parses minisign public keys and signature files and checks a file against them with libsodium.
 * The two parsers test lengths and prefixes before they fill fixed-size structs, so verify_file
 * works on complete fields. It compares the key ids, checks the main signature over a BLAKE2b-512
 * digest or over the raw file, and last checks the global signature that covers the trusted
 * comment. Prehash supplies the digest, fed either by a caller during a download or from disk by
 * verify_file.
 */
#include "updater/minisign.hpp"

#include "fs/unique_fd.hpp"
#include "text/base64.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quillop::updater::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space is part of the prefix, so the stored comment starts right after it and a line
// ending at the colon is refused.
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The condition tests i and then lowers it, so the body sees 7 down to 0: bytes 01 02 03 04 05 06
// 07 08 print as 0807060504030201.
std::string hex(std::array<unsigned char, 8> const& id) {
  // minisign prints key ids as the little-endian 64-bit number.
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

// sodium_init returns 0 on success, 1 when the library was set up already and -1 on failure, hence
// the test. The static local runs it once, even with several threads calling, and a failure is
// remembered for the life of the process.
bool sodium_ready() {
  static bool const ready = sodium_init() >= 0;
  return ready;
}

std::expected<std::vector<unsigned char>, std::string> read_whole(std::filesystem::path const& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  std::vector<unsigned char> bytes;
  unsigned char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  // Trimming first drops a final line break, so the search below finds the break before the last
  // line with text and not one at the very end.
  text = trim(text);
  // A whole key file: the key is its last line.
  if (auto newline = text.rfind('\n'); newline != std::string_view::npos) text = trim(text.substr(newline + 1));
  if (text.empty()) return std::unexpected(std::string("the public key is empty"));
  auto decoded = text::base64_decode(text);
  if (!decoded) return std::unexpected("the public key is not Base64: " + decoded.error());
  // The layout is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all; the copies below
  // rely on this test.
  if (decoded->size() != 42) return std::unexpected(fmt::format("the public key has {} bytes, not 42", decoded->size()));
  if (decoded->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("the public key is not an Ed25519 key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), decoded->data() + 2, 8);
  std::memcpy(key.key.data(), decoded->data() + 10, 32);
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < 5) {
    auto newline = text.find('\n');
    auto line = text.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    // Text that ends in a line break leaves nothing after the fourth line, so the loop ends with
    // four entries and no empty fifth.
    text.remove_prefix(newline + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4) return std::unexpected(fmt::format("the signature has {} lines, not 4", lines.size()));
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected(std::string("the signature lacks its untrusted comment"));
  if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("the signature lacks its trusted comment"));

  auto signature = text::base64_decode(trim(lines[1]));
  if (!signature) return std::unexpected("the signature is not Base64: " + signature.error());
  if (signature->size() != 74) return std::unexpected(fmt::format("the signature has {} bytes, not 74", signature->size()));
  Signature parsed;
  if (signature->compare(0, 2, "ED") == 0) {
    parsed.algorithm = Algorithm::prehashed;
  } else if (signature->compare(0, 2, "Ed") == 0) {
    parsed.algorithm = Algorithm::legacy;
  } else {
    return std::unexpected(std::string("the signature's algorithm is unknown"));
  }
  std::memcpy(parsed.key_id.data(), signature->data() + 2, 8);
  std::memcpy(parsed.signature.data(), signature->data() + 10, 64);
  // Taken without trimming, since the global signature covers these exact bytes; only a carriage
  // return at the line's end was removed earlier.
  parsed.trusted_comment = std::string(lines[2].substr(kTrusted.size()));

  auto global = text::base64_decode(trim(lines[3]));
  if (!global) return std::unexpected("the global signature is not Base64: " + global.error());
  if (global->size() != 64) return std::unexpected(fmt::format("the global signature has {} bytes, not 64", global->size()));
  std::memcpy(parsed.global_signature.data(), global->data(), 64);
  return parsed;
}

struct Prehash::State {
  crypto_generichash_state hash;
};

Prehash::Prehash() : state_(std::make_unique<State>()) {
  sodium_ready();
  // The null key of length 0 selects unkeyed hashing. 64 is the digest length in bytes, and
  // finish() has to ask for the same length.
  crypto_generichash_init(&state_->hash, nullptr, 0, 64);
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Prehash::~Prehash() = default;

void Prehash::update(std::string_view bytes) {
  crypto_generichash_update(&state_->hash, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
}

std::array<unsigned char, 64> Prehash::finish() {
  std::array<unsigned char, 64> digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

std::expected<void, std::string> verify_file(std::filesystem::path const& path, PublicKey const& key,
                                             Signature const& signature,
                                             std::array<unsigned char, 64> const* digest) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library cannot start"));
  // The id only names a key and proves nothing by itself; comparing it before any hashing gives a
  // clearer error when the keys differ.
  if (signature.key_id != key.key_id)
    return std::unexpected(fmt::format("signature key id {} does not match the configured key {}",
                                       hex(signature.key_id), hex(key.key_id)));
  if (signature.algorithm == Algorithm::prehashed) {
    // Declared outside the block below because digest points to it until the verification. The
    // file is hashed in 64 KiB pieces, so memory use does not grow with its size.
    std::array<unsigned char, 64> computed{};
    if (!digest) {
      Prehash hash;
      fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
      char buffer[1 << 16];
      while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
        if (n == 0) break;
        hash.update(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      computed = hash.finish();
      digest = &computed;
    }
    if (crypto_sign_verify_detached(signature.signature.data(), digest->data(), digest->size(), key.key.data()) != 0)
      return std::unexpected(std::string("signature does not verify"));
  } else {
    auto bytes = read_whole(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (crypto_sign_verify_detached(signature.signature.data(), bytes->data(), bytes->size(), key.key.data()) != 0)
      return std::unexpected(std::string("signature does not verify"));
  }
  // The signed message is the 64 signature bytes followed by the comment, so a 20-byte comment
  // gives 84 bytes to verify, and a comment taken from another signature fails.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::unexpected(std::string("trusted comment signature does not verify"));
  return {};
}

}  // namespace quillop::updater::minisign
