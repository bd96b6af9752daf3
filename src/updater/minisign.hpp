#pragma once

// Signatures in the minisign format, checked with libsodium: a public key line, a signature
// file of four lines (untrusted comment, signature, trusted comment, global signature), the
// prehashed algorithm "ED" (Ed25519 over the file's BLAKE2b-512) and the legacy "Ed" (Ed25519
// over the file itself). The trusted comment is bound to the signature by the global one.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quillop::updater::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

enum class Algorithm { prehashed, legacy };

struct Signature {
  Algorithm algorithm = Algorithm::prehashed;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The key from its Base64 line (surrounding white space allowed), or from a whole public key
// file whose last non-blank line is that line. Fails on anything else, naming why.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// The signature file's four lines (a final line break optional; CR LF accepted).
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Feeds a file's bytes through BLAKE2b-512 as they arrive, so a download is hashed while it
// is written. Not copyable; one per file.
class Prehash {
 public:
  Prehash();
  ~Prehash();
  Prehash(Prehash const&) = delete;
  Prehash& operator=(Prehash const&) = delete;
  void update(std::string_view bytes);
  // The digest; call once, after the last `update`.
  std::array<unsigned char, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks `signature` against `key` for the file at `path`. A prehashed signature uses
// `digest` when given (the file's BLAKE2b-512 computed while it was written) and otherwise
// hashes the file; a legacy one reads the file whole. Fails "signature key id … does not match
// the configured key …", "signature does not verify", "trusted comment signature does not
// verify", or the read's error.
std::expected<void, std::string> verify_file(std::filesystem::path const& path, PublicKey const& key,
                                             Signature const& signature,
                                             std::array<unsigned char, 64> const* digest = nullptr);

}  // namespace quillop::updater::minisign
