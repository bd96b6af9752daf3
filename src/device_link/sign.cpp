#include "device_link/sign.hpp"

#include "time/uuid.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quillop::device_link::sign {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kDigestBytes = 32;

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void sha256_unavailable() {
  // SHA-256 of bytes in memory fails only when OpenSSL itself is broken; a wrong digest
  // would sign requests no sidecar accepts, or compare attachments falsely.
  std::fputs("SHA-256 unavailable\n", stderr);
  std::abort();
}

// The SHA-256 of `bytes` into `digest`.
void sha256(std::string_view bytes, std::array<unsigned char, kDigestBytes>& digest) {
  // Fetched once: an implicit fetch on every digest costs more than hashing a short text.
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // One context per thread, kept for the thread's life: making and freeing one for each
  // digest costs about half as much again as hashing a signature's text.
  thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> const context(EVP_MD_CTX_new());
  unsigned int length = 0;
  if (algorithm == nullptr || context == nullptr ||
      EVP_DigestInit_ex2(context.get(), algorithm, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != kDigestBytes)
    sha256_unavailable();
}

void append_hex(std::string& text, std::array<unsigned char, kDigestBytes> const& digest) {
  for (unsigned char const byte : digest) {
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
  }
}

}  // namespace

std::string const& authority() {
  // A function-local static: its initialisation runs once, and concurrent first callers wait
  // for it, so every thread sees the same value.
  static std::string const value = time::Uuid::random_v4().to_string();
  return value;
}

std::string hex_sha256(std::string_view bytes) {
  std::array<unsigned char, kDigestBytes> digest{};
  sha256(bytes, digest);
  std::string text;
  text.reserve(2 * kDigestBytes);
  append_hex(text, digest);
  return text;
}

namespace {

// Random bytes from the kernel, drawn a batch at a time for one thread: a getrandom call for
// every nonce cost a quarter of signing a request. A nonce is sent in the clear and needs only
// never to repeat, so bytes kept in memory until used give nothing away.
class RandomPool {
 public:
  time::Uuid::Bytes take() {
    if (used_ == bytes_.size()) refill();
    time::Uuid::Bytes out{};
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    used_ += out.size();
    return out;
  }

 private:
  void refill() {
    // A nonce that may repeat lets a recorded request be refused as a replay at best.
    time::fill_from_kernel_random(bytes_, "a nonce");
    used_ = 0;
  }

  // 16 nonces a batch: at most 256 bytes, which getrandom gives whole once the kernel's
  // source is ready.
  std::array<std::uint8_t, 16 * sizeof(time::Uuid::Bytes)> bytes_{};
  std::size_t used_ = bytes_.size();
};

}  // namespace

std::string new_nonce() {
  thread_local RandomPool pool;
  return time::Uuid::from_random_bytes(pool.take()).to_simple_string();
}

namespace {

// The signature of the inputs appended to `out`.
void append_signature(std::string& out, std::string_view nonce, std::string_view method,
                      std::string_view path, std::string_view body) {
  // Most signed requests are GETs without a body: the digest of no bytes is worked out once.
  static std::string const empty_body_digest = hex_sha256({});
  std::string const& secret = authority();
  std::string const body_digest = body.empty() ? empty_body_digest : hex_sha256(body);
  std::string text;
  text.reserve(secret.size() + nonce.size() + method.size() + path.size() + body_digest.size() + 4);
  text.append(secret).append(1, '\n');
  text.append(nonce).append(1, '\n');
  text.append(method).append(1, '\n');
  text.append(path).append(1, '\n');
  text.append(body_digest);
  std::array<unsigned char, kDigestBytes> digest{};
  sha256(text, digest);
  append_hex(out, digest);
}

}  // namespace

std::string signature(std::string_view nonce, std::string_view method, std::string_view path,
                      std::string_view body) {
  std::string out;
  out.reserve(2 * kDigestBytes);
  append_signature(out, nonce, method, path, body);
  return out;
}

std::string signed_header(std::string_view nonce, std::string_view method, std::string_view path,
                          std::string_view body) {
  std::string header;
  header.reserve(nonce.size() + 1 + 2 * kDigestBytes);
  header.append(nonce).append(1, '.');
  append_signature(header, nonce, method, path, body);
  return header;
}

void configure_sidecar_env(std::vector<std::string>& environment) {
  std::string prefix(kAuthorityVariable);
  std::erase_if(environment, [&](std::string const& entry) {
    return entry == prefix || (entry.starts_with(prefix) && entry.size() > prefix.size() &&
                               entry[prefix.size()] == '=');
  });
  prefix.append(1, '=').append(authority());
  environment.push_back(std::move(prefix));
}

}  // namespace quillop::device_link::sign
