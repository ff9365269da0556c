#pragma once
// Storage for decrypted secrets held in ordinary containers. Every block a zeroing container gives
// back is overwritten with zeros before it is freed, so the copies that growth, moves and temporaries
// leave behind in freed memory hold nothing. `wipe` empties a text or a list in place over its whole
// reserved storage, which stays reserved. The writes go through sodium_memzero, which the optimiser
// may not drop although the memory is released right after.
//
// Unlike `Secret` (guarded pages, one allocation per value) this is meant for many small values:
// the texts, lists and JSON values of a decrypted vault item.
#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace tavro {

namespace zeroing_detail {
void memzero(void* block, std::size_t bytes) noexcept;
void released(void const* block, std::size_t bytes) noexcept;  // test hook, after the zeroing
void allocated() noexcept;                                     // test hook
}  // namespace zeroing_detail

template <class T>
struct ZeroingAllocator {
    using value_type = T;

    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(ZeroingAllocator<U> const&) noexcept {}

    T* allocate(std::size_t count) {
        zeroing_detail::allocated();
        return static_cast<T*>(::operator new(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept {
        zeroing_detail::memzero(block, count * sizeof(T));
        zeroing_detail::released(block, count * sizeof(T));
        ::operator delete(block);
    }

    template <class U>
    friend bool operator==(ZeroingAllocator const&, ZeroingAllocator<U> const&) noexcept {
        return true;
    }
};

using ZeroingString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;
template <class T>
using ZeroingVector = std::vector<T, ZeroingAllocator<T>>;

// Zeros every byte the text has reserved, its own and the spare ones behind them, and leaves it empty
// with its capacity unchanged. Allocates nothing. Never writes past size() through data(): the text is
// first grown to its capacity, which needs no new storage.
template <class Traits, class Allocator>
void wipe(std::basic_string<char, Traits, Allocator>& text) noexcept {
    text.resize(text.capacity());
    zeroing_detail::memzero(text.data(), text.size());
    text.clear();
}

// Zeros the spare slots of a list of plain values, wipes each element with `wipe_element`, then
// empties it; the storage stays reserved. Elements with storage of their own (texts, records) free
// it when the list is emptied, which for zeroing containers zeros it too.
template <class T, class Allocator, class WipeElement>
void wipe(std::vector<T, Allocator>& list, WipeElement&& wipe_element) noexcept {
    if (list.capacity() > list.size()) {
        // The spare slots hold no live objects; their bytes are what a former, longer list left.
        zeroing_detail::memzero(list.data() + list.size(), (list.capacity() - list.size()) * sizeof(T));
    }
    for (auto& element : list)
        wipe_element(element);
    list.clear();
}

// For tests: counts the blocks zeroing containers take and give back, and those given back that still
// held a non-zero byte when freed. Process-wide, for tests that run one at a time.
struct ZeroingReleaseCounts {
    std::size_t allocated = 0;
    std::size_t released = 0;
    std::size_t non_zero = 0;
};
void start_counting_zeroing_releases() noexcept;
ZeroingReleaseCounts stop_counting_zeroing_releases() noexcept;

}  // namespace tavro
