#pragma once
// Process-wide shared state, one instance per type, looked up by type. Start-up registers
// every state once, in its fixed order; nothing removes or replaces one afterwards.
#include <memory>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "core/result.hpp"

namespace tavro {

// A command handler's shared-state parameter, looked up by type. The state lives as long as the
// registry, i.e. the process.
template <class T>
class State {
public:
    explicit State(T* state) : m_state(state) {}
    T& get() const { return *m_state; }
    T& operator*() const { return *m_state; }
    T* operator->() const { return m_state; }

private:
    T* m_state;
};

// Thread-safe: puts take a writer lock, lookups a reader lock, so lookups from any thread
// never contend with each other. The registry shares ownership of every state.
class StateRegistry {
public:
    StateRegistry();
    ~StateRegistry();
    StateRegistry(StateRegistry const&) = delete;
    StateRegistry& operator=(StateRegistry const&) = delete;

    // Fails with AlreadyExists (naming the type) when a T is registered already, and with
    // InvalidInput for a null pointer.
    template <class T>
    Result<void> put(std::shared_ptr<T> state) {
        return put_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
    }

    // The registered T. A missing T is an Unavailable error whose message names the type
    // ("state not registered: tavro::McpState"), never a crash. The pointer is never null and
    // stays valid for the registry's life.
    template <class T>
    Result<T*> get() const {
        auto state = TRY(find_erased(typeid(T)));
        return static_cast<T*>(state.get());
    }

    // Shared ownership, for tasks that may outlive the caller's scope.
    template <class T>
    Result<std::shared_ptr<T>> shared() const {
        auto state = TRY(find_erased(typeid(T)));
        return std::static_pointer_cast<T>(std::move(state));
    }

    // For the "only when registered" steps; no error to build.
    template <class T>
    bool contains() const {
        return contains_erased(typeid(T));
    }

private:
    Result<void> put_erased(std::type_info const& type, std::shared_ptr<void>&& state);
    Result<std::shared_ptr<void>> find_erased(std::type_info const& type) const;
    bool contains_erased(std::type_info const& type) const;

    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

// The readable (demangled) name of a type, as the registry's errors give it.
std::string readable_type_name(std::type_info const& type);

}  // namespace tavro
