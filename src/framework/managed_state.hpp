#pragma once

// Application state kept by type: one value per type, registered before or during setup and
// looked up by commands and handlers. Values are held as shared handles and live until the
// application ends; a value registered once is never replaced.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quillop::framework {

// Thread-safe: registration and lookup may happen on any thread.
class ManagedState {
 public:
  // Registers `value` as the one value of type T. Returns false, changing nothing, when a
  // value of T is already managed.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // Releases every value; for the end of the application only.
  void clear() {
    decltype(values_) released;
    std::lock_guard lock(mutex_);
    released.swap(values_);
  }

  // The value of type T, or null when none is managed.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(std::type_index(typeid(T)));
    if (found == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quillop::framework
