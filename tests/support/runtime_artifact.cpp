/*
 * Builds signed download artifacts in memory: zip archives, minisign keys and signatures, and
 * SHA-256 digests. A test makes archive bytes with zip_bytes, signs them with a MinisignSigner and
 * gives the code under test that signer's public key. Archive fields are written by hand through
 * put16 and put32, which lets an entry declare a size that differs from its data.
 */
#include "support/runtime_artifact.hpp"

#include "text/base64.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace quillop::test_support {
namespace {

// Appends the low 16 bits, low byte first, as zip stores numbers: 0x1234 becomes 34 12. Higher
// bits are dropped.
void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

std::string deflate_raw(std::string const& data) {
  z_stream stream{};
  // Negative window bits give a raw deflate stream without zlib's header and checksum, which is
  // what zip method 8 holds.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound is an upper limit for the output, so a single Z_FINISH call can complete; the
  // buffer is cut to the real length afterwards.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

MinisignSigner::MinisignSigner() {
  // Only a negative result is a failure: sodium_init returns 1 when the library is already
  // initialised, as for a second signer.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  // Every signer gets its own random key pair and key id, so one signer's signatures do not verify
  // with another's public key.
  crypto_sign_keypair(public_key_, secret_key_);
  randombytes_buf(key_id_, sizeof key_id_);
}

// Encodes twice: the 42 bytes of tag, key id and key (2 + 8 + 32) become the second line of a key
// file, and then that whole file is encoded again.
std::string MinisignSigner::public_key_base64() const {
  std::string key_line = "Ed";
  key_line.append(reinterpret_cast<char const*>(key_id_), 8);
  key_line.append(reinterpret_cast<char const*>(public_key_), 32);
  std::string const file = "untrusted comment: minisign public key " + std::string(16, 'A').substr(0, 16) + "\n" +
                           text::base64_encode(key_line) + "\n";
  return text::base64_encode(file);
}

std::string MinisignSigner::sign_text(std::string const& data, bool legacy, std::string const& trusted_comment) const {
  unsigned char signature[64];
  // The legacy form signs the data itself and is tagged "Ed"; the other signs a 64-byte BLAKE2b
  // digest of it and is tagged "ED". Tag and method must change together, since a verifier picks
  // the method by the tag.
  if (legacy) {
    crypto_sign_detached(signature, nullptr, reinterpret_cast<unsigned char const*>(data.data()), data.size(),
                         secret_key_);
  } else {
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<unsigned char const*>(data.data()), data.size(), nullptr, 0);
    crypto_sign_detached(signature, nullptr, digest, sizeof digest, secret_key_);
  }
  std::string signature_line = legacy ? "Ed" : "ED";
  signature_line.append(reinterpret_cast<char const*>(key_id_), 8);
  signature_line.append(reinterpret_cast<char const*>(signature), 64);
  // The second signature covers the first one's 64 bytes followed by the trusted comment, so
  // altering the comment alone breaks verification.
  std::string global_part(reinterpret_cast<char const*>(signature), 64);
  global_part += trusted_comment;
  unsigned char global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<unsigned char const*>(global_part.data()), global_part.size(),
                       secret_key_);
  return "untrusted comment: signature from minisign secret key\n" + text::base64_encode(signature_line) +
         "\ntrusted comment: " + trusted_comment + "\n" +
         text::base64_encode(std::string(reinterpret_cast<char const*>(global), 64)) + "\n";
}

std::string MinisignSigner::sign_base64(std::string const& data, bool legacy, std::string const& trusted_comment) const {
  return text::base64_encode(sign_text(data, legacy, trusted_comment));
}

// Local entries go straight into out while their directory records collect in central, because the
// directory has to follow all the entries. Sizes and offsets are 32-bit and the entry count is
// 16-bit, so archives must stay within those limits.
std::string zip_bytes(std::vector<ZipEntry> const& entries) {
  std::string out;
  std::string central;
  for (auto const& entry : entries) {
    auto const compressed = entry.deflate ? deflate_raw(entry.data) : entry.data;
    // Taken over the uncompressed data, whatever the method.
    auto const crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<Bytef const*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
    // A declared_size replaces the true length in both headers: 3 bytes of data can claim to be
    // 10. The compressed size stays true.
    auto const declared = static_cast<std::uint32_t>(entry.declared_size.value_or(entry.data.size()));
    std::uint32_t const method = entry.deflate ? 8 : 0;
    // Read before the local header is appended, so it points at the header's start. A first entry
    // named "a" with 3 stored bytes takes 30 + 1 + 3 bytes, which puts the second at offset 34.
    std::uint32_t const offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, method);
    put16(out, 0);
    put16(out, 0x5821);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(compressed.size()));
    put32(out, declared);
    put16(out, static_cast<std::uint32_t>(entry.name.size()));
    put16(out, 0);
    out += entry.name;
    out += compressed;

    put32(central, 0x02014b50);
    // A high byte of 3 marks the entry as made on Unix, which tells readers to look for a file
    // mode in the external attributes.
    put16(central, entry.mode ? (3u << 8) | 20u : 20u);
    put16(central, 20);
    put16(central, 0);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x5821);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(compressed.size()));
    put32(central, declared);
    put16(central, static_cast<std::uint32_t>(entry.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The mode sits in the upper 16 bits: 0100755 octal is 0x81ED and is stored as 0x81ED0000.
    put32(central, entry.mode ? (*entry.mode << 16) : 0);
    put32(central, offset);
    central += entry.name;
  }
  // Taken before central is appended, since the end record must give the place where the directory
  // starts.
  auto const central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count goes in twice, for this disk and for the whole archive, which are the same in a
  // single-file zip.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

void write_zip(std::filesystem::path const& path, std::vector<ZipEntry> const& entries) {
  // The unnamed stream closes at the end of the statement, so the file is flushed when the
  // function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << zip_bytes(entries);
}

std::string sha256_hex(std::string const& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  // Two digits per byte keep leading zeros (0x0a gives "0a"), so the 32-byte digest always makes
  // 64 characters.
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace quillop::test_support
