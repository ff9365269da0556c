/*
 * Backs the zeroing containers with the actual overwrite and with optional counters in
 * process-wide atomics. ZeroingAllocator calls memzero, then released, then frees the block, so
 * released can still read the bytes; outside a start/stop pair the counting hooks only test the
 * flag.
 */
#include "core/zeroing_allocator.hpp"

#include <sodium.h>

#include <atomic>

namespace tavro {

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocated{0};
std::atomic<std::size_t> g_released{0};
std::atomic<std::size_t> g_non_zero{0};
}  // namespace

namespace zeroing_detail {

void memzero(void* block, std::size_t bytes) noexcept {
    if (bytes > 0) sodium_memzero(block, bytes);
}

void allocated() noexcept {
    if (g_counting.load(std::memory_order_relaxed)) g_allocated.fetch_add(1, std::memory_order_relaxed);
}

void released(void const* block, std::size_t bytes) noexcept {
    if (!g_counting.load(std::memory_order_relaxed)) return;
    g_released.fetch_add(1, std::memory_order_relaxed);
    auto const* byte = static_cast<unsigned char const*>(block);
    for (std::size_t i = 0; i < bytes; ++i) {
        // One non-zero byte settles it, so a block adds at most 1 to g_non_zero however many bytes
        // remain.
        if (byte[i] != 0) {
            g_non_zero.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

}  // namespace zeroing_detail

void start_counting_zeroing_releases() noexcept {
    g_allocated = 0;
    g_released = 0;
    g_non_zero = 0;
    g_counting = true;
}

ZeroingReleaseCounts stop_counting_zeroing_releases() noexcept {
    g_counting = false;
    return {g_allocated.load(), g_released.load(), g_non_zero.load()};
}

}  // namespace tavro
