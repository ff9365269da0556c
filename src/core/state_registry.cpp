/*
 * Keeps one type-erased shared pointer per type in a map keyed by std::type_index. The header's
 * templates pass typeid(T) with the pointer on the way in and cast back to the same T on the way
 * out, so the key is what keeps that cast valid.
 */
#include "core/state_registry.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>

namespace tavro {

std::string readable_type_name(std::type_info const& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence the copy and the free; when it fails, the
    // mangled name is returned.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status != 0 || demangled == nullptr) return type.name();
    std::string name(demangled);
    std::free(demangled);
    return name;
}

StateRegistry::StateRegistry() = default;
StateRegistry::~StateRegistry() = default;

Result<void> StateRegistry::put_erased(std::type_info const& type, std::shared_ptr<void>&& state) {
    if (!state) return fail(ErrorKind::InvalidInput, "state is null: " + readable_type_name(type));
    std::unique_lock lock(m_mutex);
    // try_emplace leaves an existing entry as it is, so the first registration wins.
    auto [it, inserted] = m_states.try_emplace(std::type_index(type), std::move(state));
    if (!inserted) return fail(ErrorKind::AlreadyExists, "state already registered: " + readable_type_name(type));
    return {};
}

Result<std::shared_ptr<void>> StateRegistry::find_erased(std::type_info const& type) const {
    {
        std::shared_lock lock(m_mutex);
        if (auto found = m_states.find(std::type_index(type)); found != m_states.end()) return found->second;
    }
    return fail(ErrorKind::Unavailable, "state not registered: " + readable_type_name(type));
}

bool StateRegistry::contains_erased(std::type_info const& type) const {
    std::shared_lock lock(m_mutex);
    return m_states.contains(std::type_index(type));
}

}  // namespace tavro
