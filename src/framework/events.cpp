/*
 * Passes events two ways: emitted ones go to the sinks, whatever their name, and those from the
 * interface go to the listeners registered under exactly that name. Both ways copy the callbacks
 * under the lock and call the copies after it is released, so a callback removed in the meantime
 * may still be called once.
 */
#include "framework/events.hpp"

#include <algorithm>

namespace quillop::framework {

bool EventHub::is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

bool EventHub::emit(EmittedEvent event) {
  if (!is_valid_event_name(event.name)) return false;
  std::vector<Sink> sinks;
  {
    std::lock_guard lock(mutex_);
    sinks = sinks_;
  }
  for (auto const& sink : sinks) sink(event);
  return true;
}

void EventHub::add_sink(Sink sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

ListenerId EventHub::listen(std::string name, Listener listener) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  listeners_.emplace(id, std::pair{std::move(name), std::move(listener)});
  return id;
}

void EventHub::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

// The locals are declared before the lock and so are destroyed after it is released. A callback
// whose captured objects call the hub while being destroyed therefore does not deadlock.
void EventHub::clear() {
  std::vector<Sink> sinks;
  std::unordered_map<ListenerId, std::pair<std::string, Listener>> listeners;
  std::lock_guard lock(mutex_);
  sinks.swap(sinks_);
  listeners.swap(listeners_);
}

std::size_t EventHub::deliver_from_interface(std::string const& name, boost::json::value const& payload) {
  std::vector<Listener> matching;
  {
    std::lock_guard lock(mutex_);
    for (auto const& [id, entry] : listeners_)
      if (entry.first == name) matching.push_back(entry.second);
  }
  for (auto const& listener : matching) listener(payload);
  return matching.size();
}

}  // namespace quillop::framework
