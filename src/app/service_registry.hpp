#pragma once
// The shared-service registry: one shared instance per service type; the first registration of
// a type stays.

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "utils/mutex.hpp"

namespace quorvanta::app {

class ServiceRegistry {
 public:
  // Returns false (and drops `service`) when the type is already registered. `name` is the
  // argument name commands know it by, kept for diagnostics.
  template <typename T>
  bool add(std::shared_ptr<T> service, std::string_view name = {}) {
    utils::LockGuard lock(mutex_);
    bool added = services_.emplace(std::type_index(typeid(T)), std::move(service)).second;
    if (added) names_.emplace_back(name);
    return added;
  }

  // Makes a registered service reachable under one more type (a base it implements) without
  // a second name; false when that type is already taken.
  template <typename T>
  bool alias(std::shared_ptr<T> service) {
    utils::LockGuard lock(mutex_);
    return services_.emplace(std::type_index(typeid(T)), std::move(service)).second;
  }

  // The names of the registered services, in the order of registration.
  std::vector<std::string> names() const {
    utils::LockGuard lock(mutex_);
    return names_;
  }

  // Nothing when the type was never registered.
  template <typename T>
  std::shared_ptr<T> get() const {
    utils::LockGuard lock(mutex_);
    auto it = services_.find(std::type_index(typeid(T)));
    if (it == services_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable utils::Mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> services_ QV_GUARDED_BY(mutex_);
  std::vector<std::string> names_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvanta::app
