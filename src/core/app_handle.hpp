#pragma once
// The application handle that command handlers take: the one way a handler reaches paths, the
// key-value store files, the shared-state registry, events and the run-time. The shell builds
// it once at start-up; it outlives every command, so a handler may keep the reference.
#include <cassert>

namespace tavro {

class AppPaths;
class StoreFiles;
class StateRegistry;
class EventEmitter;
class Runtime;

class AppHandle {
public:
    // Every service the shell has. A headless caller may leave out what its commands never
    // use; reaching a missing one is a programming error.
    struct Services {
        AppPaths const* paths = nullptr;
        StoreFiles* stores = nullptr;
        StateRegistry* states = nullptr;
        EventEmitter* events = nullptr;
        Runtime* runtime = nullptr;
    };

    explicit AppHandle(Services services) : m_services(services) {}

    AppPaths const& paths() const { return *checked(m_services.paths); }
    StoreFiles& stores() const { return *checked(m_services.stores); }
    StateRegistry& states() const { return *checked(m_services.states); }
    EventEmitter& events() const { return *checked(m_services.events); }
    Runtime& runtime() const { return *checked(m_services.runtime); }

    bool has_states() const { return m_services.states != nullptr; }

private:
    template <class T>
    static T* checked(T* service) {
        assert(service != nullptr && "service not given to this AppHandle");
        return service;
    }

    Services m_services;
};

}  // namespace tavro
