#pragma once
// The global sidecar's address for the features that call it (the wiki jobs, the xAI account
// check): the running one's, or one started for the call.
//
// Thread-safety: may be awaited from any task of the services' runtime.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sidecar/services.hpp"

namespace quillop::sidecar {

// "http://127.0.0.1:<port>" of the global sidecar; when none runs, one is started on the
// blocking pool (the start holds its thread through the health wait) and its port file
// written. The error is the start's text.
boost::asio::awaitable<std::expected<std::string, std::string>> global_sidecar_url(SidecarServices& services);

}  // namespace quillop::sidecar
