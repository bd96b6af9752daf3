#pragma once

// Makes the managed runtime's published files for tests: minisign key pairs and signatures
// in the base64 text form the program reads, and zip archives written byte by byte, so a
// case can declare sizes, modes and names no well-behaved archiver would.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillop::test_support {

class MinisignSigner {
 public:
  // A fresh Ed25519 key pair with a random key id.
  MinisignSigner();

  // The public key file (comment and key line), as standard base64: the setting's form.
  std::string public_key_base64() const;
  // The signature file of `data` as standard base64; `legacy` signs the bytes themselves.
  std::string sign_base64(std::string const& data, bool legacy = false,
                          std::string const& trusted_comment = "timestamp:1700000000") const;
  // The four-line signature file itself.
  std::string sign_text(std::string const& data, bool legacy = false,
                        std::string const& trusted_comment = "timestamp:1700000000") const;

 private:
  unsigned char key_id_[8];
  unsigned char public_key_[32];
  unsigned char secret_key_[64];
};

struct ZipEntry {
  std::string name;
  std::string data{};
  // Unix mode (file type and permission bits) recorded as made on Unix; nothing records the
  // entry as made elsewhere, without one.
  std::optional<std::uint32_t> mode = 0100644;
  // What the directories claim as uncompressed size; the data's length when not set.
  std::optional<std::uint64_t> declared_size{};
  bool deflate = true;
};

// The archive's bytes.
std::string zip_bytes(std::vector<ZipEntry> const& entries);
void write_zip(std::filesystem::path const& path, std::vector<ZipEntry> const& entries);

// The SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string const& data);

}  // namespace quillop::test_support
