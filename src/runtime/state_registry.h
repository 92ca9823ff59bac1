#pragma once
// The registry of shared state: one value per type, registered once and looked up from any thread.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tracker::runtime {

class StateRegistry {
 public:
  // Refused (false) when a value of the same type is registered already, or when the value is null.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    if (!value) return false;
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // Null when no value of T is registered.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tracker::runtime
