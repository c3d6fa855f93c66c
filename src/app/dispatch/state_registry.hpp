#pragma once
// The managed-state registry: one long-lived object per type (AppState and the objects that stand
// beside it), registered once by the start-up sequence and never replaced or removed. Command
// handlers receive these objects as parameters; background workers look them up by type. Every
// lookup can find nothing: before start-up has registered the object, or when it does not exist
// on this machine.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace klv::dispatch {

class StateRegistry {
  public:
    // Registers `state` under its type. A type that is already registered keeps its first object
    // and the new one is discarded: returns false then.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        if (!state) return false;
        std::unique_lock lock(mutex_);
        return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    // The registered object of type T, or null.
    template <class T>
    std::shared_ptr<T> get() const {
        std::shared_lock lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace klv::dispatch
