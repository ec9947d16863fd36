#pragma once
// The shared-service registry: one shared instance per service type; the first registration of
// a type stays. A type is a shared service when it has its key in app/service_keys.hpp.

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app/service_keys.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::app {

class ServiceRegistry {
 public:
  // Returns false (and drops `service`) when the type is already registered; otherwise lists
  // it under its key.
  template <SharedService T>
  bool add(std::shared_ptr<T> service) {
    utils::LockGuard lock(mutex_);
    bool added = services_.emplace(std::type_index(typeid(T)), std::move(service)).second;
    if (added) names_.emplace_back(service_key<T>);
    return added;
  }

  // Makes a service reachable by its type without listing it: a registered service under one
  // more type (a base it implements), or one reached by type only; false when that type is
  // already taken.
  template <SharedService T>
  bool alias(std::shared_ptr<T> service) {
    utils::LockGuard lock(mutex_);
    return services_.emplace(std::type_index(typeid(T)), std::move(service)).second;
  }

  // The keys of the services add() registered, in the order of registration.
  std::vector<std::string> names() const {
    utils::LockGuard lock(mutex_);
    return names_;
  }

  // Nothing when the type was never registered.
  template <SharedService T>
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
