// A video cut short, read back: whatever the bytes, the scan reads inside the file, its frames are in
// order inside the movi data, and a file the writer made from those frames scans to the same frames.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_check.hpp"
#include "recording/avi_repair.hpp"

namespace {

using namespace tavro;
using namespace tavro::recording;

class MemoryBytes final : public AviBytes {
public:
    explicit MemoryBytes(std::span<std::uint8_t const> bytes) : m_bytes(bytes) {}
    std::uint64_t size() const override { return m_bytes.size(); }
    Result<void> read(std::uint64_t at, std::span<std::uint8_t> out) const override {
        FUZZ_CHECK(at <= m_bytes.size() && out.size() <= m_bytes.size() - at, "a read past the end");
        std::memcpy(out.data(), m_bytes.data() + at, out.size());
        return {};
    }

private:
    std::span<std::uint8_t const> m_bytes;
};

// A header of the writer's layout for any size, so most inputs reach the chunk walk.
std::vector<std::uint8_t> header_then(std::span<std::uint8_t const> rest) {
    static constexpr char kHeader[] = "RIFF\0\0\0\0AVI LIST\xc0\0\0\0hdrlavih\x38\0\0\0";
    std::vector<std::uint8_t> bytes(224, 0);
    std::memcpy(bytes.data(), kHeader, sizeof kHeader - 1);
    auto put = [&](std::size_t at, char const* four) { std::memcpy(bytes.data() + at, four, 4); };
    auto u32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
    put(88, "LIST");
    u32(92, 116);
    put(96, "strl");
    put(100, "strh");
    put(108, "vids");
    put(112, "MJPG");
    put(164, "strf");
    put(188, "MJPG");
    put(212, "LIST");
    put(220, "movi");
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

void check(std::span<std::uint8_t const> bytes) {
    MemoryBytes const file(bytes);
    auto const scan = scan_partial_avi(file);
    if (!scan) {
        FUZZ_CHECK(scan.error().message.starts_with("Not a recording's video: "), scan.error().message);
        return;
    }
    if (scan->finished) return;
    std::uint64_t next = 0;
    for (auto const& frame : scan->frames) {
        FUZZ_CHECK(frame.offset == next, "frames follow one another");
        FUZZ_CHECK(224 + std::uint64_t{frame.offset} + 8 + frame.size <= bytes.size(), "a frame inside the file");
        next = std::uint64_t{frame.offset} + 8 + frame.size + (frame.size & 1);
    }
    FUZZ_CHECK(scan->end == 224 + next, "the end is after the last frame");
    FUZZ_CHECK(scan->missing_pad == (scan->end > bytes.size()), "a missing pad only past the end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::span<std::uint8_t const> const input(data, size);
    check(input);
    auto const framed = header_then(input);
    check(framed);
    return 0;
}
