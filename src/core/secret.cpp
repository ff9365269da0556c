/*
 * Each non-empty object is the sole owner of one sodium allocation. Construction copies into it, a
 * move hands the pointer over and nulls the source, and destruction or reassignment goes through
 * release(). A null pointer goes with size zero, so a moved-from object reads as empty and is
 * freed as a no-op.
 */
#include "core/secret.hpp"

#include <sodium.h>

#include <cstring>
#include <new>
#include <utility>

#include "core/hash.hpp"

namespace tavro {

namespace {
void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; the static only saves repeated calls.
    static bool const ready = sodium_init() >= 0;
    if (!ready) throw std::bad_alloc();
}
}  // namespace

Secret::Secret(std::string_view bytes) {
    if (bytes.empty()) return;
    ensure_sodium();
    auto* memory = static_cast<char*>(sodium_malloc(bytes.size()));
    if (memory == nullptr) throw std::bad_alloc();
    std::memcpy(memory, bytes.data(), bytes.size());
    m_bytes = memory;
    m_size = bytes.size();
}

Secret Secret::take(std::string& plain) {
    // The copy comes first: if the allocation throws, `plain` still holds its bytes.
    Secret secret(plain);
    // clear() only resets the length, so the buffer is wiped while its size is still known.
    if (!plain.empty()) sodium_memzero(plain.data(), plain.size());
    plain.clear();
    plain.shrink_to_fit();
    return secret;
}

Secret::Secret(Secret&& other) noexcept
    : m_bytes(std::exchange(other.m_bytes, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
    // Without this test a self-move would free the region and lose the bytes.
    if (this != &other) {
        release();
        m_bytes = std::exchange(other.m_bytes, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

Secret::~Secret() { release(); }

void Secret::release() noexcept {
    if (m_bytes == nullptr) return;
    // sodium_free wipes the region before giving it back.
    sodium_free(m_bytes);
    m_bytes = nullptr;
    m_size = 0;
}

Secret Secret::clone() const { return Secret(expose()); }

std::string_view Secret::expose() const noexcept {
    if (m_bytes == nullptr) return {};
    return {m_bytes, m_size};
}

bool operator==(Secret const& left, Secret const& right) noexcept {
    return constant_time_equal(left.expose(), right.expose());
}

}  // namespace tavro
