// StateRegistry: managed state, one value per type, registered at start-up and alive for the program's life.
//
// States are registered before the application is shared with other threads; afterwards they are only looked up.
// A registered value never moves, so references stay valid. Values that commands may find poisoned are
// support::Guarded<T>.
//
// Thread safety: every member may be called from any thread. Lookups of a registered T return the same object.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>

namespace framework {

class StateRegistry {
public:
    // Registers a T built from `args`; a second registration of the same T keeps the first and answers it.
    template <class T, class... Args>
    T& manage(Args&&... args) {
        std::lock_guard l(mutex_);
        auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)));
        if (inserted) it->second = std::make_shared<T>(std::forward<Args>(args)...);
        return *static_cast<T*>(it->second.get());
    }

    // The registered T, or nullptr.
    template <class T>
    T* find() const {
        std::lock_guard l(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

private:
    mutable std::mutex mutex_;  // guards states_ (the map, not the states)
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

inline constexpr const char* state_not_managed_text = "state not managed";

}  // namespace framework
