#pragma once
// Owned bytes that held a key or a plaintext: move-only, overwritten with zeros before their memory
// is released. Sized once when made (nothing here grows them, so no reallocation leaves a copy).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tavro::vault {

class SecretBytes {
public:
    SecretBytes() = default;
    // `size` zero bytes.
    explicit SecretBytes(std::size_t size) : m_bytes(size, 0) {}
    static SecretBytes copy_of(std::span<std::uint8_t const> bytes) {
        SecretBytes out(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i)
            out.m_bytes[i] = bytes[i];
        return out;
    }
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.m_bytes.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            m_bytes = std::move(other.m_bytes);
            other.m_bytes.clear();
        }
        return *this;
    }
    SecretBytes(SecretBytes const&) = delete;
    SecretBytes& operator=(SecretBytes const&) = delete;
    ~SecretBytes() { wipe(); }

    std::span<std::uint8_t> bytes() { return m_bytes; }
    std::span<std::uint8_t const> bytes() const { return m_bytes; }
    std::string_view view() const { return {reinterpret_cast<char const*>(m_bytes.data()), m_bytes.size()}; }
    std::uint8_t* data() { return m_bytes.data(); }
    std::uint8_t const* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    // Shortens in place (no reallocation); the bytes past the new end are zeroed.
    void truncate(std::size_t size);
    // Zeros over the whole capacity (grown to it first: nothing written past the end), then empty.
    void wipe() noexcept;

private:
    std::vector<std::uint8_t> m_bytes;
};

void wipe_memory(void* block, std::size_t size) noexcept;

// A fixed buffer zeroed when its scope ends, whichever way it ends: for temporaries.
template <std::size_t N>
struct WipedArray {
    std::array<std::uint8_t, N> bytes{};
    WipedArray() = default;
    WipedArray(WipedArray const&) = delete;
    WipedArray& operator=(WipedArray const&) = delete;
    ~WipedArray() { wipe_memory(bytes.data(), bytes.size()); }
    std::uint8_t* data() { return bytes.data(); }
    std::uint8_t const* data() const { return bytes.data(); }
};

}  // namespace tavro::vault
