#pragma once

// A UTC instant with nanosecond precision, and its conversion to and from the
// milliseconds since the Unix epoch in which records store times. The nanosecond count is
// signed 64-bit, so instants run from 1677-09-21 to 2262-04-11.

#include <chrono>
#include <cstdint>
#include <optional>

namespace quillop::time {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The system clock's current time.
Instant now();

// Milliseconds since the Unix epoch, rounded toward the earlier millisecond (so -1 ns is -1).
std::int64_t unix_millis(Instant instant);

// Whole seconds since the Unix epoch, rounded toward the earlier second.
std::int64_t unix_seconds(Instant instant);

// The instant `millis` milliseconds after the epoch; nothing when it lies outside the range
// an Instant can hold.
std::optional<Instant> instant_from_unix_millis(std::int64_t millis);

}  // namespace quillop::time
