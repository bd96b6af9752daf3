/*
 * Holds the lookups and string rules that decide how an attached image is typed, named and stored,
 * and turns the outcome into JSON. Constant tables drive the type and extension choices, and one
 * short list of source extensions is shared by the function that accepts a source and the one that
 * picks the copy's extension. The session check rests on the segment rule and the image check on
 * the extension split, so a change to either base reaches both. Table lookups compare exact bytes,
 * so letter case must be settled before the call.
 */
#include "workspace_files/user_attachments.hpp"

#include "identity/data_folder.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <utility>

namespace quillop::workspace_files::user_attachments {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Not a mirror of the table below: jpg and jpeg both lead to image/jpeg, while the way back has to
// pick one extension for each type.
constexpr std::array<Pair, 11> kMimeByExtension{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"avif", "image/avif"},
}};

constexpr std::array<Pair, 9> kExtensionByMime{{
    {"image/png", "png"},
    {"image/jpeg", "jpeg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
    {"image/bmp", "bmp"},
    {"image/x-icon", "ico"},
    {"image/tiff", "tiff"},
    {"image/avif", "avif"},
}};

// Narrower than the tables above: svg, bmp, ico, tif, tiff and avif have a MIME type but are not
// accepted as sources. Entries must be lower case, because accepted_image_extension lowers its
// input before comparing.
constexpr std::array<std::string_view, 5> kKeptSourceExtensions{"jpg", "jpeg", "png", "gif", "webp"};

}  // namespace

std::string_view mime_for_ext(std::string_view ext) {
  for (auto const& [key, mime] : kMimeByExtension)
    if (key == ext) return mime;
  return "application/octet-stream";
}

std::string_view extension_for_mime_or_source(std::string_view mime, std::optional<std::string_view> source_ext) {
  for (auto const& [key, ext] : kExtensionByMime)
    if (key == mime) return ext;
  // Reached only for a MIME type outside the table, so image/jpeg with source "jpg" has already
  // given "jpeg". An unknown type keeps "jpg" but turns "svg" into "bin". The result views the
  // list's own literal, so it may outlive source_ext.
  if (source_ext)
    for (auto kept : kKeptSourceExtensions)
      if (kept == *source_ext) return kept;
  return "bin";
}

bool is_safe_segment(std::string_view segment) {
  if (segment.empty() || segment.find("..") != std::string_view::npos || segment == ".") return false;
  // Read as unsigned: where char is signed, bytes of multi-byte UTF-8 characters would be negative
  // and fall below 0x20.
  for (unsigned char c : segment)
    if (c == '/' || c == '\\' || c < 0x20) return false;
  return true;
}

std::expected<void, std::string> validate_session_segment(std::string_view session_id) {
  if (!is_safe_segment(session_id)) return std::unexpected(std::string(kInvalidSessionSegment));
  return {};
}

std::string file_name_of(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  // The bound includes the size so that the piece after the last slash is seen too: "/a/b/" splits
  // into "", "a", "b" and "", leaving "b". At the end, start becomes size + 1 and the loop stops.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto piece = path.substr(start, end - start);
    // Empty pieces (doubled or trailing slashes) and "." name nothing of their own.
    if (!piece.empty() && piece != ".") last = piece;
    start = end + 1;
  }
  if (last.empty() || last == "..") return {};
  return text::decode_utf8_lossy(last);
}

std::optional<std::string_view> extension_of(std::string_view file_name) {
  auto const dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // The result views file_name and must not outlive it; "a.tar.gz" gives "gz".
  return file_name.substr(dot + 1);
}

std::string display_name_for(std::string_view raw_name) {
  std::string name(text::trim(raw_name));
  for (char& c : name) {
    auto const byte = static_cast<unsigned char>(c);
    // Every replaced character is ASCII, so bytes of multi-byte characters never match.
    if (byte < 0x20 || byte == 0x7F || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  }
  return name;
}

std::optional<std::string> accepted_image_extension(std::string_view file_name) {
  auto const ext = extension_of(file_name);
  if (!ext || ext->empty()) return std::nullopt;
  std::string lowered(*ext);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto kept : kKeptSourceExtensions)
    if (kept == lowered) return lowered;
  return std::nullopt;
}

boost::json::value to_json(PreparedUserImageAttachment const& attachment) {
  boost::json::object object;
  object["id"] = attachment.id;
  object["name"] = attachment.name;
  object["mimeType"] = attachment.mime_type;
  object["sizeBytes"] = attachment.size_bytes;
  object["relativePath"] = attachment.relative_path;
  return object;
}

boost::json::value to_json(PrepareUserImageAttachmentError const& error) {
  boost::json::object object;
  object["path"] = error.path;
  object["name"] = error.name;
  object["code"] = error.code;
  object["message"] = error.message;
  return object;
}

boost::json::value to_json(PrepareUserImageAttachmentsResponse const& response) {
  boost::json::object object;
  // Set even when each source was refused; refusals show only in the errors list.
  object["success"] = true;
  boost::json::array attachments;
  for (auto const& attachment : response.attachments) attachments.push_back(to_json(attachment));
  object["attachments"] = std::move(attachments);
  boost::json::array errors;
  for (auto const& error : response.errors) errors.push_back(to_json(error));
  object["errors"] = std::move(errors);
  return object;
}

std::optional<std::filesystem::path> attachments_folder() {
  auto data = identity::quillop_data_dir();
  if (!data) return std::nullopt;
  return *data / "attachments";
}

}  // namespace quillop::workspace_files::user_attachments
