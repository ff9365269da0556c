// GIO reads its module folder once a process, at its first use of an extension point (an
// application's lookup, a proxy or TLS default), and keeps no pointer to the module objects of the
// entries it does not load: 154 bytes that LeakSanitizer counted against whichever test first
// touched GIO, so a shard failed or passed by which tests it held. GLib has no frame pointers, so
// the report's stack ends at g_malloc, as a leak of ours would; the time tells them apart. The scan
// is done here, once, before any test, outside the count.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TAVRO_TESTS_HAVE_LSAN 1
#endif
#endif

#ifdef TAVRO_TESTS_HAVE_LSAN
#include <gio/gio.h>
#include <sanitizer/lsan_interface.h>

namespace {

// After the libraries' constructors (library_start_up.cpp's at 101 counts from there on).
__attribute__((constructor(102))) void scan_gio_modules_uncounted() {
    __lsan_disable();
    // The default VFS is an extension point's: its lookup makes GIO scan its modules first.
    (void)g_vfs_get_default();
    __lsan_enable();
}

}  // namespace
#endif
