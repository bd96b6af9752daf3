#pragma once

// SipHash-1-3: a keyed 64-bit hash of a byte string, one compression round per 8-byte word
// and three finalisation rounds. Used where a short, stable name must be derived from a text
// (the same text gives the same digest in every run and on every machine), not for secrecy
// against an attacker who may choose many inputs.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillop::text {

// The digest of `bytes` under the 128-bit key (`k0`, `k1`), each half read as a little-endian
// word as the algorithm defines. Pure.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// `value` as 16 lower-case hexadecimal digits, zero-padded.
std::string hex16(std::uint64_t value);

}  // namespace quillop::text
