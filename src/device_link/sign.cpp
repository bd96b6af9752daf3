#include "device_link/sign.hpp"

#include "time/uuid.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quillop::device_link::sign {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string const& authority() {
  // A function-local static: its initialisation runs once, and concurrent first callers wait
  // for it, so every thread sees the same value.
  static std::string const value = time::Uuid::random_v4().to_string();
  return value;
}

std::string hex_sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Fetched once: an implicit fetch on every digest costs more than hashing a short text.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (sha256 == nullptr ||
      EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256, nullptr) != 1 ||
      length != 32) {
    // SHA-256 of bytes in memory fails only when OpenSSL itself is broken; a wrong digest
    // would sign requests no sidecar accepts, or compare attachments falsely.
    std::fputs("SHA-256 unavailable\n", stderr);
    std::abort();
  }
  std::string text;
  text.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHexDigits[digest[i] >> 4];
    text += kHexDigits[digest[i] & 0x0F];
  }
  return text;
}

std::string new_nonce() { return time::Uuid::random_v4().to_simple_string(); }

std::string signature(std::string_view nonce, std::string_view method, std::string_view path,
                      std::string_view body) {
  std::string const& secret = authority();
  std::string const body_digest = hex_sha256(body);
  std::string text;
  text.reserve(secret.size() + nonce.size() + method.size() + path.size() + body_digest.size() + 4);
  text.append(secret).append(1, '\n');
  text.append(nonce).append(1, '\n');
  text.append(method).append(1, '\n');
  text.append(path).append(1, '\n');
  text.append(body_digest);
  return hex_sha256(text);
}

std::string signed_header(std::string_view nonce, std::string_view method, std::string_view path,
                          std::string_view body) {
  std::string header(nonce);
  header.append(1, '.').append(signature(nonce, method, path, body));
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
