#pragma once
// The fifteen IPC commands of the tab-keyed sidecars: start, inspect and stop per-tab, global
// and legacy instances, stop everything, and prepare for an update install. A thin layer:
// each decodes its arguments, logs where it should, calls the sidecar operations and shapes
// the answer (null, a `SidecarStatus` object, a URL string or a boolean); a failure is the
// plain error text.
//
// Every body blocks (starts wait for health, the update shutdown for seconds): the command
// table runs them on the blocking pool and answers when they return.
#include "sidecar/host.hpp"
#include "sidecar/manager.hpp"

#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillop::sidecar::commands {

// The arguments of one call, decoded in the dispatcher's own words.
class ArgumentReader {
 public:
  virtual ~ArgumentReader() = default;
  virtual std::expected<std::string, std::string> required_string(std::string_view key) const = 0;
  virtual std::expected<std::optional<std::string>, std::string> optional_string(
      std::string_view key) const = 0;
};

struct Context {
  quillop::sidecar::SidecarHost& host;
  quillop::sidecar::SidecarRegistryHandle registry;
};

using Result = std::expected<boost::json::value, std::string>;

struct Entry {
  std::string_view name;
  Result (*body)(Context& context, ArgumentReader const& args);
};

// The fifteen commands, in the order of the table.
std::span<Entry const> command_entries();
Entry const* find_command(std::string_view name);

}  // namespace quillop::sidecar::commands
