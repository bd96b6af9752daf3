/*
 * Gives a Node.js object store its contents through files in a state folder shared with that
 * process. `put` stores an object's bytes in a file and then sends a script that maps request
 * paths to such files and to the way they are answered. `deliveries` reads back the log found in
 * the same folder.
 */
#include "support/fake_object_store.hpp"

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

namespace quillop::test_support {

FakeObjectStore::FakeObjectStore(TestCertificates const& tls)
    : node_("fake_object_store/fake_object_store.js", {"--cert", tls.cert.string(), "--key", tls.key.string()},
            "fake object store") {}

void FakeObjectStore::put(std::string const& path, Object object) {
  // The number rises with each put, so putting one path twice writes object-1 and then object-2
  // and leaves the first file's bytes alone.
  std::string const file = "object-" + std::to_string(++files_);
  {
    // The inner scope closes the file, and so flushes it, before the script names it.
    std::ofstream out(node_.state() / file, std::ios::binary);
    out.write(object.bytes.data(), static_cast<std::streamsize>(object.bytes.size()));
  }
  boost::json::object entry{{"file", file}, {"status", object.status}};
  switch (object.length) {
    case Object::Length::declared: entry["length"] = "declared"; break;
    case Object::Length::none: entry["length"] = "none"; break;
    case Object::Length::given: entry["length"] = object.given_length; break;
  }
  if (object.extra_bytes > 0) entry["extraBytes"] = object.extra_bytes;
  if (object.endless) entry["endless"] = true;
  if (object.cut_after) entry["cutAfter"] = *object.cut_after;
  objects_[path] = std::move(entry);
  // A script replaces the one before it, so the objects put earlier are sent again with the new
  // one.
  boost::json::object objects;
  for (auto const& [name, value] : objects_) objects[name] = value;
  node_.script(boost::json::object{{"objects", std::move(objects)}});
}

std::vector<boost::json::object> FakeObjectStore::deliveries() const {
  std::vector<boost::json::object> out;
  // A log that does not exist yet reads as empty text and gives an empty list.
  std::ifstream in(node_.state() / "deliveries.jsonl");
  std::stringstream whole;
  whole << in.rdbuf();
  std::string const text = whole.str();
  std::size_t start = 0;
  // A last line without its line feed is still being written.
  for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    boost::system::error_code error;
    auto parsed = boost::json::parse(text.substr(start, end - start), error);
    if (!error && parsed.is_object()) out.push_back(parsed.as_object());
  }
  return out;
}

// Bytes run from 0 to 250 and start again: offset 251 holds 0 and offset 256 holds 5, so data
// shifted by 256 bytes does not look the same.
std::string pattern_bytes(std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

}  // namespace quillop::test_support
