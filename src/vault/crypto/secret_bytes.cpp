#include "vault/crypto/secret_bytes.hpp"

#include <sodium.h>

namespace tavro::vault {

void wipe_memory(void* block, std::size_t size) noexcept { sodium_memzero(block, size); }

void SecretBytes::truncate(std::size_t size) {
    if (size >= m_bytes.size()) return;
    sodium_memzero(m_bytes.data() + size, m_bytes.size() - size);
    m_bytes.resize(size);
}

void SecretBytes::wipe() noexcept {
    if (m_bytes.capacity() == 0) return;
    // Grown back over the spare bytes first (no reallocation within the capacity), so the zeroing
    // never writes past the end of what the vector holds. `truncate` zeroed them already; bytes a
    // move or a clear left behind are covered all the same.
    m_bytes.resize(m_bytes.capacity());
    sodium_memzero(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

}  // namespace tavro::vault
