// The unit tests' exemption from LeakSanitizer for what GDBus's worker thread allocates. That
// thread parses every incoming D-Bus message, and libsecret keeps some of the parsed answers to the
// end of the process; our code never runs there. GLib's slice allocator is plain malloc in the
// sanitized runs (G_SLICE=always-malloc), so every other GLib node a test leaves is reported and
// fails the run. GLib has no frame pointers, so such a report's stack ends at g_malloc; run again
// with ASAN_OPTIONS=...:fast_unwind_on_malloc=0 to see our frames. The executable's g_thread_new
// comes before GLib's, so GIO's call for its "gdbus" thread lands here. The window's tests unwind
// eight frames instead and name GDBus's parser in lsan.supp.
#include <dlfcn.h>
#include <glib.h>

#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TAVRO_TESTS_HAVE_LSAN 1
#endif
#endif

#ifdef TAVRO_TESTS_HAVE_LSAN
#include <sanitizer/lsan_interface.h>

namespace {

struct GdbusThreadStart {
    GThreadFunc func;
    gpointer data;
};

gpointer gdbus_thread_unwatched(gpointer raw) {
    GdbusThreadStart const start = *static_cast<GdbusThreadStart*>(raw);
    g_free(raw);
    __lsan_disable();
    return start.func(start.data);
}

}  // namespace

extern "C" GThread* g_thread_new(gchar const* name, GThreadFunc func, gpointer data) {
    using Real = GThread* (*)(gchar const*, GThreadFunc, gpointer);
    static auto const real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_thread_new"));
    if (name == nullptr || std::strcmp(name, "gdbus") != 0) return real(name, func, data);
    auto* start = g_new(GdbusThreadStart, 1);
    *start = GdbusThreadStart{func, data};
    return real(name, &gdbus_thread_unwatched, start);
}
#endif
