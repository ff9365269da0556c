#pragma once
// Secret bytes (tokens, keys, passwords). Kept in guarded memory from libsodium (guard pages,
// no swap where the system allows, wiped on release). There is deliberately no implicit
// conversion to a string type, no operator<< and no fmt formatter: putting a Secret into a log
// line or an error text does not compile, and reading it takes an explicit expose().
#include <cstddef>
#include <string>
#include <string_view>

namespace tavro {

class Secret {
public:
    // The empty secret; allocates nothing.
    Secret() noexcept = default;
    // Copies `bytes` into guarded memory. Throws std::bad_alloc when that memory cannot be had,
    // like any other allocation.
    explicit Secret(std::string_view bytes);
    // Moves a plain string in: its bytes are copied and then wiped from `plain`, which ends empty.
    static Secret take(std::string& plain);

    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(Secret const&) = delete;
    Secret& operator=(Secret const&) = delete;
    ~Secret();

    // An explicit copy, for the rare holder that needs its own.
    Secret clone() const;

    // The bytes, valid while this Secret lives and is not moved from or reassigned.
    std::string_view expose() const noexcept;
    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }

    // Constant time in the content (the lengths are compared first, which a caller may learn).
    friend bool operator==(Secret const& left, Secret const& right) noexcept;

private:
    void release() noexcept;

    char* m_bytes = nullptr;
    std::size_t m_size = 0;
};

}  // namespace tavro
