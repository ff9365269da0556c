#pragma once
// An environment variable set (or unset) for one scope, with the old value put back after.
#include <cstdlib>
#include <optional>
#include <string>

namespace tavro::test {

class ScopedVariable {
public:
    ScopedVariable(char const* name, std::optional<std::string> value) : m_name(name) {
        if (char const* old = std::getenv(name)) m_old = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    ScopedVariable(ScopedVariable const&) = delete;
    ScopedVariable& operator=(ScopedVariable const&) = delete;

private:
    char const* m_name;
    std::optional<std::string> m_old;
};

}  // namespace tavro::test
