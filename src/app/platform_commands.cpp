/*
 * Answers the fixed platform text without reading the application or the arguments.
 */
#include "app/platform_commands.hpp"

#include <boost/json/value.hpp>

namespace quillop::app {

CommandResult cmd_get_platform(framework::AppHandle const&, framework::CommandArgs const&) {
  return boost::json::value(platform_text);
}

}  // namespace quillop::app
