#pragma once
// Signatures of the native side's loopback requests to its sidecars' "/remote/" routes.
//
// Any local process can open a sidecar's port, so each such request proves knowledge of the
// run's remote authority without sending it: the header carries a fresh nonce and the
// SHA-256 of the authority, the nonce, the method, the path and the body's digest, one line
// each. The authority is a random version-4 UUID made on first use and kept in memory only;
// it reaches the sidecars through their environment at start (`configure_sidecar_env`) and
// is never logged, written or sent.
//
// Thread-safety: every function may be called from any thread at once.

#include <string>
#include <string_view>
#include <vector>

namespace quillop::device_link::sign {

inline constexpr std::string_view kAuthorityVariable = "QUILLOP_REMOTE_AUTHORITY";
inline constexpr std::string_view kSignatureHeader = "X-Quillop-Remote-Signature";

// This run's authority (36 characters, hyphenated lower case), made on the first call; every
// later call, from any thread, sees the same text. A secret: never log it.
std::string const& authority();

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string hex_sha256(std::string_view bytes);

// A fresh nonce: a random version-4 UUID as 32 lower-case hexadecimal digits.
std::string new_nonce();

// SHA-256 (hex) of "authority\nnonce\nmethod\npath\nhex_sha256(body)". `method` is sent as
// given (case matters), `path` exactly as sent after the port, `body` the bytes sent.
std::string signature(std::string_view nonce, std::string_view method, std::string_view path,
                      std::string_view body);

// The header's value: nonce + "." + `signature(nonce, method, path, body)`.
std::string signed_header(std::string_view nonce, std::string_view method, std::string_view path,
                          std::string_view body);

// Puts "QUILLOP_REMOTE_AUTHORITY=<authority>" into a sidecar launch's "KEY=value" list,
// replacing any entry of that name already there.
void configure_sidecar_env(std::vector<std::string>& environment);

}  // namespace quillop::device_link::sign
