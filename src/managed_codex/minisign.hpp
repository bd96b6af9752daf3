#pragma once

// The managed runtime's minisign checks over libsodium. Keys and signatures travel as
// standard base64 (padding exact, nothing ignored) of whole minisign files:
//   public key: "untrusted comment: …" and a line of base64("Ed" + 8-byte key id + 32-byte key);
//   signature:  "untrusted comment: …", base64("ED" or "Ed" + key id + 64-byte signature),
//               "trusted comment: …", base64(64-byte signature over signature + comment).
// "ED" signs the BLAKE2b-512 of the data (streamed in 65,536-byte chunks for files); the
// legacy "Ed" signs the data itself, so a file under it is read whole. The trusted comment
// is verified, never compared with anything.
//
// The public key is the configured base64 text (`DownloadSettings::public_key`), decoded
// afresh on each check. Stateless; any thread. The file check blocks on reads.

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillop::managed_codex {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment{};
  std::array<unsigned char, 64> global_signature{};
};

inline constexpr std::size_t kSignatureChunkBytes = 65'536;

// Standard base64 as UTF-8 text: "[managed-codex] Invalid <label> base64: …" or
// "[managed-codex] Invalid <label> UTF-8: …".
std::expected<std::string, std::string> base64_to_string(std::string_view encoded, std::string_view label);

// The configured key; "[managed-codex] Invalid minisign public key: …" (an empty key too).
std::expected<MinisignPublicKey, std::string> managed_minisign_public_key(std::string_view key_base64);

// "[managed-codex] Invalid <label>: …" when the decoded text is not a signature file.
std::expected<MinisignSignature, std::string> managed_minisign_signature(std::string_view encoded,
                                                                         std::string_view label);

// "[managed-codex] <label> signature mismatch: …" when `data` does not verify.
std::expected<void, std::string> verify_minisign_bytes(std::string_view data, std::string_view encoded,
                                                       std::string_view label, std::string_view key_base64);

// The archive check, labelled "artifact signature": a key id mismatch refuses at the start
// ("[managed-codex] Cannot initialize artifact signature verifier: …"); open, read and
// verification failures have texts of their own.
std::expected<void, std::string> verify_minisign_file(std::filesystem::path const& path, std::string_view encoded,
                                                      std::string_view key_base64);

}  // namespace quillop::managed_codex
