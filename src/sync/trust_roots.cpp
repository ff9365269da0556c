// The public root authorities the remote history database is checked against: Debian's copy of the
// Mozilla root program's list, joined into one PEM file at configure time and compiled in here, so
// neither the system store nor anything an administrator added to it is consulted.
#include "sync/trust_roots.hpp"

#include <cstddef>

#ifndef TAVRO_SYNC_ROOTS_FILE
#error "TAVRO_SYNC_ROOTS_FILE names the PEM bundle to compile in (CMakeLists.txt)"
#endif

// .incbin keeps the 200 kB bundle out of the compiler's string-literal path.
__asm__(
    ".section .rodata,\"a\"\n"
    ".balign 16\n"
    "tavro_sync_roots_begin:\n"
    ".incbin \"" TAVRO_SYNC_ROOTS_FILE
    "\"\n"
    "tavro_sync_roots_end:\n"
    ".previous\n"
    ".section .data.rel.ro,\"aw\"\n"
    ".balign 8\n"
    ".globl tavro_sync_roots_bounds\n"
    ".hidden tavro_sync_roots_bounds\n"
    "tavro_sync_roots_bounds:\n"
    ".quad tavro_sync_roots_begin\n"
    ".quad tavro_sync_roots_end\n"
    ".previous\n");

extern "C" __attribute__((visibility("hidden"))) char const* const tavro_sync_roots_bounds[2];

namespace tavro::sync {

std::string_view compiled_trust_roots() {
    return {tavro_sync_roots_bounds[0],
            static_cast<std::size_t>(tavro_sync_roots_bounds[1] - tavro_sync_roots_bounds[0])};
}

}  // namespace tavro::sync
