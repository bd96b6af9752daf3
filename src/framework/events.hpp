#pragma once

// Events between the native side and the interface. Native code emits events to every
// window or to one window; the backend's sinks carry them out (the bridge sends each to
// every client). Events sent by the interface arrive through `deliver_from_interface` and
// reach the handlers registered with `listen`.

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillop::framework {

struct EmittedEvent {
  std::string name;
  boost::json::value payload;
  // The label of the one window it is for; empty when it is for every window.
  std::string target;
};

using ListenerId = std::uint64_t;

// Thread-safe. Sinks and listeners are called on the emitting or delivering thread, without
// the hub's lock held, so they may emit or listen themselves.
class EventHub {
 public:
  using Sink = std::function<void(EmittedEvent const&)>;
  using Listener = std::function<void(boost::json::value const& payload)>;

  // Fails (returns false) for an empty name or one with characters outside
  // [A-Za-z0-9-/:_], the names the interface can listen to.
  bool emit(EmittedEvent event);

  void add_sink(Sink sink);

  ListenerId listen(std::string name, Listener listener);
  void unlisten(ListenerId id);

  // Calls every listener of `name`; returns how many there were.
  std::size_t deliver_from_interface(std::string const& name, boost::json::value const& payload);

  // Drops every sink and listener; for the end of the application only.
  void clear();

  static bool is_valid_event_name(std::string_view name);

 private:
  std::mutex mutex_;
  std::vector<Sink> sinks_;
  std::unordered_map<ListenerId, std::pair<std::string, Listener>> listeners_;
  ListenerId next_id_ = 1;
};

}  // namespace quillop::framework
