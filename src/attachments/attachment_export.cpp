#include "attachments/attachment_export.hpp"

#include "base/try.hpp"
#include "net/http_client.hpp"
#include "sidecar/manager.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "workspace_files/user_attachments.hpp"

#include <array>
#include <mutex>
#include <optional>

namespace quillop::attachments::attachment_export {
namespace {

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::expected<std::string, std::string> percent_decode_strict(std::string_view segment) {
  std::string decoded;
  decoded.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      decoded.push_back(segment[i]);
      continue;
    }
    if (i + 2 >= segment.size()) return failure(kMalformedRefPath);
    auto high = hex_value(segment[i + 1]);
    auto low = hex_value(segment[i + 2]);
    if (!high || !low) return failure(kMalformedRefPath);
    decoded.push_back(static_cast<char>((*high << 4) | *low));
    i += 2;
  }
  if (!text::is_valid_utf8(decoded)) return failure(kMalformedRefPath);
  return decoded;
}

std::string percent_encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(segment.size());
  for (unsigned char c : segment) {
    if (is_unreserved(c)) {
      encoded.push_back(static_cast<char>(c));
      continue;
    }
    encoded.push_back('%');
    encoded.push_back(kHex[c >> 4]);
    encoded.push_back(kHex[c & 0x0F]);
  }
  return encoded;
}

std::expected<ParsedToolAttachmentRef, std::string> parse_tool_attachment_ref(std::string_view ref_path) {
  std::string_view trimmed = text::trim(ref_path);
  if (trimmed.size() <= kToolAttachmentPrefix.size() || !trimmed.starts_with(kToolAttachmentPrefix))
    return failure(kInvalidRefPath);
  std::string_view rest = trimmed.substr(kToolAttachmentPrefix.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return failure(kInvalidRefPath);

  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t slash = rest.find('/', start);
    if (count == parts.size()) return failure(kInvalidRefPath);
    parts[count++] = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (count != parts.size()) return failure(kInvalidRefPath);

  std::array<std::string, 3> decoded;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    QUILLOP_TRY(decoded[i], percent_decode_strict(parts[i]));
  }
  for (auto const& segment : decoded)
    if (!workspace_files::user_attachments::is_safe_segment(segment)) return failure(kUnsafeRefPath);
  return ParsedToolAttachmentRef{
      .session_id = std::move(decoded[0]), .second = std::move(decoded[1]), .third = std::move(decoded[2])};
}

std::string tool_attachment_target(ParsedToolAttachmentRef const& ref) {
  std::string target(kToolAttachmentPrefix);
  target += percent_encode_path_segment(ref.session_id);
  target += '/';
  target += percent_encode_path_segment(ref.second);
  target += '/';
  target += percent_encode_path_segment(ref.third);
  return target;
}

std::expected<std::string, std::string> resolve_attachment_request(sidecar::SidecarRegistry& registry,
                                                                   std::string_view ref_path) {
  QUILLOP_TRY(auto ref, parse_tool_attachment_ref(ref_path));
  std::optional<uint16_t> port;
  {
    std::lock_guard lock(registry.mutex);
    port = registry.manager.get_session_port(ref.session_id);
  }
  if (!port) return failure(kSidecarNotRunning);
  return net::loopback_url(*port, tool_attachment_target(ref));
}

}  // namespace quillop::attachments::attachment_export
