#include "net/local_http.hpp"

namespace quillop::net::local_http {

ClientSettings builder() {
  return ClientSettings{.proxy = ProxyMode::direct};
}

ClientSettings json_client(std::chrono::milliseconds timeout) {
  auto settings = builder();
  settings.timeout = timeout;
  return settings;
}

}  // namespace quillop::net::local_http
