// The shared libraries' own start-up, before main, is outside LeakSanitizer's count. GLib's library
// constructor allocates the first block of its quark table, and a process with more quarks than a
// block holds (GTK and WebKit register thousands) moves them to a larger one and never frees the
// old, which lock-free readers may still hold. GLib has no frame pointers, so with fast unwinding
// that block's stack is only malloc and g_malloc, the same as a leak of ours through g_malloc:
// no suppression line can tell them apart, but the time of the allocation can. The executable's
// preinit array runs before any library constructor and its first constructor right after the
// last, so the scope is exactly the libraries' start-up: everything our code allocates is counted.
// Linked into the test build's executables; empty without AddressSanitizer.
// GCC says AddressSanitizer is on with __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRO_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TAVRO_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>

namespace {

void before_library_constructors() { __lsan_disable(); }

__attribute__((constructor(101))) void after_library_constructors() { __lsan_enable(); }

__attribute__((section(".preinit_array"), used)) void (*preinit_entry)() = &before_library_constructors;

}  // namespace
#endif
