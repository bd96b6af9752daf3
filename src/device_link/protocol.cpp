#include "device_link/protocol.hpp"

#include <atomic>

#include <boost/json/string.hpp>

#include "json/json.hpp"

namespace quillop::device_link::protocol {
namespace {

std::atomic<std::uint64_t> frame_seq{0};

void append_member(std::string& out, std::string_view key, boost::json::value const& value) {
  out += ",\"";
  out += key;
  out += "\":";
  json::serialize_to(out, value);
}

// A string member as it must read: a string, or null/absent for none. False for any other type.
bool read_optional_text(boost::json::object const& object, std::string_view key,
                        std::optional<std::string>& out) {
  auto const* found = object.if_contains(key);
  if (!found || found->is_null()) return true;
  if (!found->is_string()) return false;
  out.emplace(found->get_string());
  return true;
}

bool is_version_one(boost::json::value const& v) {
  if (v.is_int64()) return v.get_int64() == kEnvelopeVersion;
  if (v.is_uint64()) return v.get_uint64() == kEnvelopeVersion;
  return false;
}

}  // namespace

Envelope Envelope::of(std::string kind) {
  Envelope envelope;
  envelope.kind = std::move(kind);
  return envelope;
}

Envelope Envelope::with_id(std::string value) && {
  id = std::move(value);
  return std::move(*this);
}

Envelope Envelope::with_dst(std::string value) && {
  dst = std::move(value);
  return std::move(*this);
}

Envelope Envelope::with_payload(boost::json::value value) && {
  payload = std::move(value);
  return std::move(*this);
}

boost::json::object Envelope::payload_map() const {
  if (payload && payload->is_object()) return payload->get_object();
  return {};
}

std::string Envelope::encode() const {
  std::string out;
  out.reserve(64 + kind.size());
  out += "{\"v\":";
  out += std::to_string(v);
  append_member(out, "kind", boost::json::string(kind));
  if (id) append_member(out, "id", boost::json::string(*id));
  if (src) append_member(out, "src", boost::json::string(*src));
  if (dst) append_member(out, "dst", boost::json::string(*dst));
  if (payload) append_member(out, "payload", *payload);
  out += '}';
  return out;
}

std::optional<Envelope> Envelope::try_parse(std::string_view text) {
  if (text.size() > kMaxFrameBytes) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto& object = parsed->get_object();
  auto const* version = object.if_contains("v");
  if (!version || !is_version_one(*version)) return std::nullopt;
  auto const* kind = object.if_contains("kind");
  if (!kind || !kind->is_string() || kind->get_string().empty()) return std::nullopt;
  Envelope envelope = Envelope::of(std::string(kind->get_string()));
  if (!read_optional_text(object, "id", envelope.id) ||
      !read_optional_text(object, "src", envelope.src) ||
      !read_optional_text(object, "dst", envelope.dst))
    return std::nullopt;
  // Moved out, not copied: the parsed value is dropped here.
  if (auto* payload = object.if_contains("payload"); payload && !payload->is_null())
    envelope.payload = std::move(*payload);
  return envelope;
}

std::string next_frame_id() {
  return "dk-" + std::to_string(frame_seq.fetch_add(1) + 1);
}

}  // namespace quillop::device_link::protocol
