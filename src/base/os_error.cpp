/*
 * Both overloads defer to an error category's message; a plain number uses the system category.
 */
#include "base/os_error.hpp"

#include <cstring>

namespace quillop::base {

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number);
}

std::string os_error_text(std::error_code const& code) {
  return code.message();
}

}  // namespace quillop::base
