#pragma once

// JSON text as the writers of this folder produced it: one whole, valid JSON value, compact.
// A holder may send it on as it is, without reading it back into a value and writing it
// again (a large IPC answer). Only `json::write_json` makes one, so a text of any other
// origin cannot pass for it.

#include <string>
#include <string_view>
#include <utility>

namespace quillop::json {

class WrittenJson;

template <class T>
WrittenJson write_json(T const& value);

class WrittenJson {
 public:
  std::string_view text() const { return text_; }
  // The text itself, leaving this one empty (no longer a JSON value).
  std::string release() && { return std::move(text_); }

 private:
  explicit WrittenJson(std::string text) : text_(std::move(text)) {}
  template <class T>
  friend WrittenJson write_json(T const& value);

  std::string text_;
};

}  // namespace quillop::json
