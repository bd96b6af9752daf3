/*
 * Answers with the registered global sidecar's URL, or starts one on the blocking pool and builds
 * the URL from the port that start returns.
 */
#include "sidecar/global_sidecar.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "sidecar/cleanup.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/instances.hpp"

namespace quillop::sidecar {

boost::asio::awaitable<std::expected<std::string, std::string>> global_sidecar_url(SidecarServices& services) {
  std::string const key(instances::kGlobalKey);
  if (auto url = instances::get_tab_server_url(services.registry(), key)) co_return std::move(*url);
  auto starting = services.runtime().spawn_blocking([&services, key]() -> std::expected<std::uint16_t, std::string> {
    auto port = instances::start_tab_sidecar(services, key, std::nullopt);
    if (!port) return std::unexpected(port.error().text());
    // Reached only after a successful start, so a failed one leaves the port file as it was and
    // its text goes back to the caller.
    cleanup::write_global_port_file(*port);
    return *port;
  });
  auto port = co_await std::move(starting);
  if (!port) co_return std::unexpected(std::move(port.error()));
  co_return fmt::format("http://127.0.0.1:{}", *port);
}

}  // namespace quillop::sidecar
