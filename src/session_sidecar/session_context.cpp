#include "session_sidecar/session_context.hpp"

namespace quillop::session_sidecar {

std::expected<SessionContext, std::string> session_context_of(framework::AppHandle const& app) {
  auto context = app.try_state<SessionContext>();
  if (!context) return std::unexpected(std::string("sidecar services are not available"));
  return *context;
}

}  // namespace quillop::session_sidecar
