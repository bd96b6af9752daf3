#include "json/json.hpp"

#include "base/try.hpp"

namespace quillop::json {

Result<boost::json::value> parse(std::string_view text, ReadOptions const& options) {
  TextDecoder in(text, options);
  boost::json::value out;
  QUILLOP_TRY_VOID(in.read_value(out));
  QUILLOP_TRY_VOID(in.finish());
  return out;
}

}  // namespace quillop::json
