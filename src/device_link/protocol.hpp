#pragma once

// The frames between this desktop and the relay. Every websocket text message is one
// envelope: a small JSON object with a version, a kind, and optional id, source, addressee
// and payload. Frames that this desktop writes leave the source out; frames from a
// controller carry its device id there.
//
// Envelopes are plain values; `next_frame_id` is the only shared state (one atomic counter,
// safe from any thread).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quillop::device_link::protocol {

inline constexpr std::uint8_t kEnvelopeVersion = 1;
// The largest text acted on, the boundary included; the relay owner applies it before any
// JSON work.
inline constexpr std::size_t kMaxFrameBytes = 2'097'152;

struct Envelope {
  std::uint8_t v = kEnvelopeVersion;
  std::string kind{};
  std::optional<std::string> id{};
  std::optional<std::string> src{};
  std::optional<std::string> dst{};
  std::optional<boost::json::value> payload{};

  // Version 1, the kind, nothing else set.
  static Envelope of(std::string kind);
  Envelope with_id(std::string id) &&;
  Envelope with_dst(std::string dst) &&;
  Envelope with_payload(boost::json::value payload) &&;

  // The payload when it is an object; an empty object when it is absent or of another type.
  boost::json::object payload_map() const;

  // Compact text, keys in the order v, kind, id, src, dst, payload; absent keys left out
  // (never null); objects inside the payload with their keys in ascending byte order.
  std::string encode() const;

  // The envelope of `text`, or nothing: longer than `kMaxFrameBytes`, not one JSON value
  // (white space may surround it), not an object, "v" not the integer 1, "kind" not a
  // non-empty string, or "id"/"src"/"dst" neither a string nor null. Other keys are ignored;
  // a null id, src, dst or payload reads as absent.
  static std::optional<Envelope> try_parse(std::string_view text);
};

// "dk-" followed by the next value of the process's frame counter; "dk-1" first.
std::string next_frame_id();

}  // namespace quillop::device_link::protocol
