/*
 * Lists monitors and windows and reads their pixels over xcb. Each facility call that talks to the
 * server opens a connection of its own and closes it on return, while a frame stream opens one in
 * start() and hands it to its grab thread. Requests are queued first and their answers collected
 * through await_reply, which limits the wait; a missing answer is then either an error for that
 * one item or, when broken() says so, the end of the whole call or stream. Monitor pixels travel
 * through shared memory with GetImage as the fallback, window pixels through GetImage alone, and
 * both end in frame_from, which checks the pixel format.
 */
#include "recording/x11_capture.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "recording/x11_properties.hpp"

namespace tavro::recording {
namespace {

// Frames a second the grab thread aims at: well above the recorders' 8, so the 125 ms pacing finds
// a fresh frame soon after each write.
constexpr std::chrono::milliseconds kGrabPeriod{33};
// Bounds both ways of listing windows: the property read asks for at most 65536 * 4 = 262144
// bytes, and the walk over the root's children stops at the same count.
constexpr std::uint32_t kMaxClientWindows = 65536;
constexpr char const* kServerGone = "The X server stopped answering or closed the connection.";

// Owns what xcb hands out for one request. Replies and errors are malloc'ed, hence free() and not
// delete, and copying is off because two owners would free the same block twice. Use a new one for
// each request: await_reply overwrites the pointers without freeing old ones.
template <class T>
struct Reply {
    T* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    ~Reply() {
        std::free(reply);
        std::free(error);
    }
    Reply() = default;
    Reply(Reply const&) = delete;
    Reply& operator=(Reply const&) = delete;
    explicit operator bool() const { return reply != nullptr; }
    T* operator->() const { return reply; }
};

// How long one answer of the server may take: a server that stops answering (stopped, or stuck) fails the
// call instead of holding its thread.
constexpr std::chrono::milliseconds kReplyWait{5000};

// Waits for the reply (or error) of request `sequence`, at most kReplyWait. False when it did not come:
// the connection is then shut down, so every later call on it fails at once.
template <class T>
bool await_reply(xcb_connection_t* c, unsigned int sequence, Reply<T>& out) {
    // Requests sit in xcb's output buffer until flushed; without this the loop could wait for the
    // answer to a request that was never sent.
    xcb_flush(c);
    auto const deadline = std::chrono::steady_clock::now() + kReplyWait;
    while (true) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        // Nonzero means the matter is settled, not that it went well: there may be a reply, an
        // error, or neither when the connection has failed. Callers therefore test the Reply and
        // may find its error null.
        if (xcb_poll_for_reply(c, sequence, &reply, &error) != 0) {
            out.reply = static_cast<T*>(reply);
            out.error = error;
            return reply != nullptr;
        }
        if (xcb_connection_has_error(c) != 0) return false;
        // Worked out anew on each pass, because poll() also wakes for events and for answers to
        // other requests. Such wake-ups use up the one deadline and do not extend it.
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::shutdown(xcb_get_file_descriptor(c), SHUT_RDWR);
            return false;
        }
        // Waits for more bytes only after xcb_poll_for_reply has looked through what was already
        // received.
        pollfd in{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&in, 1, static_cast<int>(left.count()));
    }
}

// A null error is a normal input here: it is what a Reply holds when no answer came at all.
// Otherwise the text looks like "X error 8 (request 73.0)".
std::string x_error_text(xcb_generic_error_t const* error) {
    if (error == nullptr) return "the X server closed the connection";
    return fmt::format("X error {} (request {}.{})", int{error->error_code}, int{error->major_code},
                       int{error->minor_code});
}

// xcb_connect has no time limit of its own (a stopped server holds it in the set-up read), so it runs on
// a thread of its own. One given up on is left to end by itself, and disconnects what it then gets.
xcb_connection_t* connect_within(char const* name, std::chrono::milliseconds wait, int& screen_number) {
    // Shared by the caller and the connecting thread through a shared_ptr, since either may finish
    // first. The mutex guards all fields, so the connection ends up with exactly one owner.
    struct Pending {
        std::mutex mutex;
        std::condition_variable done_signal;
        bool done = false;
        bool abandoned = false;
        xcb_connection_t* c = nullptr;
        int screen = 0;
    };
    auto pending = std::make_shared<Pending>();
    // The name is copied into the thread, which may outlive the caller's string after a timeout.
    std::thread([pending, display = std::string(name)] {
        int screen = 0;
        xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
        std::lock_guard lock(pending->mutex);
        // Checked under the same lock that sets it: either the caller has given up and the
        // connection is closed here, or it is handed over below and the caller must close it.
        if (pending->abandoned) {
            xcb_disconnect(c);
            return;
        }
        pending->c = c;
        pending->screen = screen;
        pending->done = true;
        pending->done_signal.notify_all();
    }).detach();
    std::unique_lock lock(pending->mutex);
    // The predicate covers a thread that finished before the wait began as well as spurious
    // wake-ups. On a timeout the lock is held again, so `abandoned` is set before the thread can
    // publish its result.
    if (!pending->done_signal.wait_for(lock, wait, [&] { return pending->done; })) {
        pending->abandoned = true;
        return nullptr;
    }
    screen_number = pending->screen;
    return pending->c;
}

// Sole owner of one xcb connection. m_screen points into the set-up data that belongs to the
// connection, so neither it nor screen() may be used after the destructor has run.
class Connection {
public:
    static Result<std::unique_ptr<Connection>> open(std::optional<std::string> const& display) {
        // A display that was passed in wins over the environment, even when it is empty; that case
        // fails below and does not fall back to DISPLAY.
        char const* name = display ? display->c_str() : std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0') {
            return fail("No X11 display is available (DISPLAY is not set); screen capture needs an X11 session.",
                        ErrorKind::Unavailable);
        }
        int screen_number = 0;
        xcb_connection_t* c = connect_within(name, kReplyWait, screen_number);
        if (c == nullptr) {
            return fail(fmt::format("The X11 display {} did not answer within {} s.", name, kReplyWait.count() / 1000),
                        ErrorKind::Timeout);
        }
        // xcb_connect reports failure through this code and not through a null pointer, and a
        // failed connection must still be passed to xcb_disconnect. Null from connect_within means
        // only that the time ran out.
        if (int const code = xcb_connection_has_error(c); code != 0) {
            xcb_disconnect(c);
            return fail(fmt::format("Cannot open the X11 display {} (connection error {}).", name, code),
                        ErrorKind::Unavailable);
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        // Steps to the screen named in the display string. For ":0.1" the number is 1, so one step
        // is made; on a server with a single screen that leaves rem at 0, which is refused below.
        for (int i = 0; i < screen_number && it.rem > 0; ++i)
            xcb_screen_next(&it);
        if (it.rem == 0) {
            xcb_disconnect(c);
            return fail(fmt::format("The X11 display {} has no screen {}.", name, screen_number),
                        ErrorKind::Unavailable);
        }
        return std::unique_ptr<Connection>(new Connection(c, it.data));
    }
    ~Connection() { xcb_disconnect(m_c); }
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    xcb_connection_t* c() const { return m_c; }
    xcb_screen_t const& screen() const { return *m_screen; }
    xcb_window_t root() const { return m_screen->root; }
    bool broken() const { return xcb_connection_has_error(m_c) != 0; }

    xcb_atom_t atom(char const* name) {
        // The 1 asks for existing atoms only. A name no client has interned yet comes back as
        // XCB_ATOM_NONE and is not created, and read_property treats that as a missing property.
        auto cookie = xcb_intern_atom(m_c, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
        Reply<xcb_intern_atom_reply_t> r;
        await_reply(m_c, cookie.sequence, r);
        return r ? r->atom : XCB_ATOM_NONE;
    }

    // Bits per pixel of images of `depth` in this server's formats.
    int bits_per_pixel(std::uint8_t depth) const {
        // Depth and storage size differ: a depth of 24 is commonly stored in 32 bits. The 0 for a
        // depth the server does not list makes frame_from refuse the image.
        auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(m_c));
        for (; it.rem > 0; xcb_format_next(&it)) {
            if (it.data->depth == depth) return it.data->bits_per_pixel;
        }
        return 0;
    }
    bool lsb_first() const { return xcb_get_setup(m_c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST; }

private:
    Connection(xcb_connection_t* c, xcb_screen_t* screen) : m_c(c), m_screen(screen) {}
    xcb_connection_t* m_c;
    xcb_screen_t* m_screen;
};

// One property as received: `format` is the width of its items in bits (8, 16 or 32), and `bytes`
// holds them without any decoding. Callers check type or format before they interpret it.
struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string bytes;
};

// At most `max_bytes` of the property; nothing when the window has none (or is gone).
std::optional<Property> read_property(Connection& x, xcb_window_t window, xcb_atom_t name, std::size_t max_bytes) {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    // The length is counted in 4-byte units, so the limit is rounded up: 5 bytes ask for 2 units,
    // and the std::min below cuts the surplus off again. The 0 after the connection leaves the
    // property in place, and ANY accepts whatever type it has, which the caller then judges.
    auto cookie = xcb_get_property(x.c(), 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                   static_cast<std::uint32_t>((max_bytes + 3) / 4));
    Reply<xcb_get_property_reply_t> r;
    await_reply(x.c(), cookie.sequence, r);
    // A property that does not exist is answered by a normal reply of type None, not by an error,
    // so both cases are tested.
    if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
    auto const length = static_cast<std::size_t>(xcb_get_property_value_length(r.reply));
    auto const* data = static_cast<char const*>(xcb_get_property_value(r.reply));
    return Property{r->type, r->format, std::string(data, std::min(length, max_bytes))};
}

// A view and not a copy: the string has to outlive the span.
std::span<std::uint8_t const> as_bytes(std::string const& text) {
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

std::optional<std::uint32_t> first_card32(std::optional<Property> const& property) {
    // Tells a property of another format, or one that is empty, from a real value of 0.
    if (!property || property->format != 32 || property->bytes.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    // Format 32 data arrives in this machine's byte order, so no swap is needed; memcpy avoids
    // relying on the alignment of a char buffer.
    std::memcpy(&value, property->bytes.data(), 4);
    return value;
}

std::optional<std::string> read_comm(std::uint32_t pid) {
    std::ifstream in(fmt::format("/proc/{}/comm", pid), std::ios::binary);
    if (!in) return std::nullopt;
    // Files under /proc do not report a useful size, so a fixed buffer is read and cut to
    // gcount(). Ending before 64 bytes sets the stream's fail bit, which is expected and not
    // checked.
    std::string bytes(64, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return process_comm_name(bytes);
}

// Looked up once per listing, because each name costs a round trip to the server. An atom the
// server does not know is XCB_ATOM_NONE, and reading a property by it yields nothing.
struct Atoms {
    xcb_atom_t client_list, wm_pid, net_wm_name, utf8_string, wm_state_net, hidden, wm_state, active;
    explicit Atoms(Connection& x)
        : client_list(x.atom("_NET_CLIENT_LIST")),
          wm_pid(x.atom("_NET_WM_PID")),
          net_wm_name(x.atom("_NET_WM_NAME")),
          utf8_string(x.atom("UTF8_STRING")),
          wm_state_net(x.atom("_NET_WM_STATE")),
          hidden(x.atom("_NET_WM_STATE_HIDDEN")),
          wm_state(x.atom("WM_STATE")),
          active(x.atom("_NET_ACTIVE_WINDOW")) {}
};

std::vector<xcb_window_t> client_windows(Connection& x, Atoms const& atoms) {
    std::vector<xcb_window_t> ids;
    // A window manager's list is taken as it is, even when it holds no windows; only a missing
    // list or one of another format leads to the walk below.
    if (auto list = read_property(x, x.root(), atoms.client_list, kMaxClientWindows * 4); list && list->format == 32) {
        ids.resize(list->bytes.size() / 4);
        std::memcpy(ids.data(), list->bytes.data(), ids.size() * 4);
        return ids;
    }
    // No window manager: the root's mapped children.
    auto tree_cookie = xcb_query_tree(x.c(), x.root());
    Reply<xcb_query_tree_reply_t> tree;
    await_reply(x.c(), tree_cookie.sequence, tree);
    // An empty result can also mean that the server did not answer, so windows() checks the
    // connection before it trusts the list.
    if (!tree) return ids;
    auto const* children = xcb_query_tree_children(tree.reply);
    int const count = std::min<int>(xcb_query_tree_children_length(tree.reply), kMaxClientWindows);
    for (int i = 0; i < count; ++i) {
        auto cookie = xcb_get_window_attributes(x.c(), children[i]);
        Reply<xcb_get_window_attributes_reply_t> attributes;
        await_reply(x.c(), cookie.sequence, attributes);
        // Leaves out hidden windows, those that bypass the window manager, such as menus and
        // tooltips, and input-only windows, which have no pixels. A child destroyed since the tree
        // was read has no attributes and is left out too.
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && attributes->override_redirect == 0 &&
            attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
            ids.push_back(children[i]);
    }
    return ids;
}

Error gone(std::string_view what, xcb_generic_error_t const* error) {
    return Error{fmt::format("Cannot read the window's {}: {}", what, x_error_text(error)), ErrorKind::Unavailable, {}};
}

// Fills each field on its own, so a window that lacks a property or vanishes midway still gives an
// entry, with errors in the fields that could not be read. A dead connection looks the same from
// here, which is why windows() tests for it after each call.
CaptureWindowInfo describe_window(Connection& x, Atoms const& atoms, xcb_window_t id,
                                  std::optional<xcb_window_t> active) {
    CaptureWindowInfo info;
    info.id = id;
    auto const pid = first_card32(read_property(x, id, atoms.wm_pid, 4));
    info.pid = pid ? Result<std::uint32_t>(*pid) : fail("The window has no _NET_WM_PID.", ErrorKind::NotFound);

    std::optional<std::string> app_name;
    if (auto klass = read_property(x, id, XCB_ATOM_WM_CLASS, kMaxPropertyText))
        app_name = window_class_name(klass->bytes);
    // The process name is only a second choice, used when WM_CLASS is missing or window_class_name
    // finds no name in it.
    if (!app_name && pid) app_name = read_comm(*pid);
    info.app_name =
        app_name ? Result<std::string>(*app_name) : fail("The window has no application name.", ErrorKind::NotFound);

    // _NET_WM_NAME counts only when its type is UTF8_STRING; otherwise WM_NAME is tried. There the
    // flag is false only for the type STRING, which is Latin-1 by convention.
    if (auto name = read_property(x, id, atoms.net_wm_name, kMaxPropertyText);
        name && name->type == atoms.utf8_string) {
        info.title = window_title_text(name->bytes, true);
    } else if (auto legacy = read_property(x, id, XCB_ATOM_WM_NAME, kMaxPropertyText)) {
        info.title = window_title_text(legacy->bytes, legacy->type != XCB_ATOM_STRING);
    } else {
        info.title = fail("The window has no title.", ErrorKind::NotFound);
    }

    // Both requests are queued before the first wait, so they share one round trip. The position
    // comes from translating (0, 0) to the root, because the x and y in the geometry are relative
    // to the parent, which is often a frame made by the window manager.
    auto geometry_cookie = xcb_get_geometry(x.c(), id);
    auto translate_cookie = xcb_translate_coordinates(x.c(), id, x.root(), 0, 0);
    Reply<xcb_get_geometry_reply_t> geometry;
    await_reply(x.c(), geometry_cookie.sequence, geometry);
    Reply<xcb_translate_coordinates_reply_t> origin;
    await_reply(x.c(), translate_cookie.sequence, origin);
    if (geometry) {
        info.width = std::uint32_t{geometry->width};
        info.height = std::uint32_t{geometry->height};
    } else {
        info.width = fail(gone("size", geometry.error));
        info.height = fail(gone("size", geometry.error));
    }
    if (origin) {
        info.x = std::int32_t{origin->dst_x};
        info.y = std::int32_t{origin->dst_y};
    } else {
        info.x = fail(gone("position", origin.error));
        info.y = fail(gone("position", origin.error));
    }

    bool minimized = false;
    // 256 bytes leave room for 64 state atoms.
    if (auto state = read_property(x, id, atoms.wm_state_net, 256); state && state->format == 32)
        minimized = atom_list_contains(as_bytes(state->bytes), atoms.hidden);
    // WM_STATE is asked only when the newer property did not already say hidden. Its 8 bytes are
    // two 32-bit items, the state and the icon window.
    if (!minimized) {
        if (auto state = read_property(x, id, atoms.wm_state, 8); state && state->format == 32)
            minimized = wm_state_is_iconic(as_bytes(state->bytes));
    }
    info.minimized = minimized;
    // Without a known active window the answer is an error and not false, so that "not focused" is
    // claimed only when it was compared.
    info.focused = active ? Result<bool>(*active == id) : fail("No active window is known.", ErrorKind::NotFound);
    return info;
}

struct Rect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

// The overlap of both rectangles, in the same coordinates. A window at (-100, 50) of 800 by 600 on
// a 1920 by 1080 screen gives x from 0 to 700 and y from 50 to 650, so 700 by 600 at (0, 50).
// Without overlap the size is 0 by 0, which both grab functions refuse.
Rect clip(Rect r, Rect bounds) {
    std::int64_t const x0 = std::max<std::int64_t>(r.x, bounds.x);
    std::int64_t const y0 = std::max<std::int64_t>(r.y, bounds.y);
    // Added in 64 bits, since x + width may not fit into 32.
    std::int64_t const x1 = std::min<std::int64_t>(std::int64_t{r.x} + r.width, std::int64_t{bounds.x} + bounds.width);
    std::int64_t const y1 =
        std::min<std::int64_t>(std::int64_t{r.y} + r.height, std::int64_t{bounds.y} + bounds.height);
    if (x1 <= x0 || y1 <= y0) return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), 0, 0};
    return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::uint32_t>(x1 - x0),
                static_cast<std::uint32_t>(y1 - y0)};
}

// The pixels copied into `buffer`, whose capacity a stream's recycled frame brings along.
Result<Frame> frame_from(Connection& x, std::uint8_t depth, std::uint32_t width, std::uint32_t height,
                         std::uint8_t const* data, std::size_t length, std::vector<std::uint8_t> buffer = {}) {
    // The Bgrx label and the 4 bytes per pixel below hold only for 32-bit pixels sent low byte
    // first, so other formats are refused here and not converted.
    if (x.bits_per_pixel(depth) != 32 || !x.lsb_first()) {
        return fail(fmt::format("Unsupported X11 pixel format (depth {}, {} bits per pixel).", int{depth},
                                x.bits_per_pixel(depth)),
                    ErrorKind::Unavailable);
    }
    std::size_t const bytes = std::size_t{width} * height * 4;
    // Checked before the copy, which would otherwise read past the end of `data`.
    if (length < bytes) return fail("The X11 image is shorter than its size.", ErrorKind::Internal);
    // assign() allocates only when the buffer's capacity is too small, which is what makes
    // recycled frames worthwhile.
    buffer.assign(data, data + bytes);
    return Frame{.width = width, .height = height, .order = PixelOrder::Bgrx, .pixels = std::move(buffer)};
}

// `part` placed at (x, y) of a black frame of width by height.
Frame pad_to(Frame part, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    Frame full{.width = width,
               .height = height,
               .order = part.order,
               .pixels = std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
    // Zeroed Rgba pixels would be transparent, so their alpha is set to 255. In Bgrx the fourth
    // byte carries no alpha and can stay 0.
    if (part.order == PixelOrder::Rgba) {
        for (std::size_t i = 3; i < full.pixels.size(); i += 4)
            full.pixels[i] = 255;
    }
    // The comparison comes before the subtraction because these are unsigned: with y beyond
    // height, height - y would wrap to a huge number.
    std::uint32_t const rows = std::min(part.height, height > y ? height - y : 0);
    std::uint32_t const columns = std::min(part.width, width > x ? width - x : 0);
    for (std::uint32_t row = 0; row < rows; ++row) {
        // With a part of 700 by 600 at (100, 0) of an 800 by 600 frame, row 1 is copied from byte
        // 1 * 700 * 4 = 2800 to byte (1 * 800 + 100) * 4 = 3600, and is 2800 bytes long.
        std::copy_n(part.pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t{row} * part.width * 4),
                    std::size_t{columns} * 4,
                    full.pixels.begin() + static_cast<std::ptrdiff_t>((std::size_t{y + row} * width + x) * 4));
    }
    return full;
}

Result<Frame> get_image(Connection& x, xcb_drawable_t drawable, Rect r) {
    if (r.width == 0 || r.height == 0) return fail("Nothing of it is on the screen.", ErrorKind::Unavailable);
    // The rectangle is relative to the drawable and must be clipped first: the server answers with
    // an error when a window's requested part reaches off the screen. Clipping also keeps the
    // numbers within the protocol's 16-bit fields. ~0u selects all bit planes.
    auto cookie = xcb_get_image(x.c(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(r.x),
                                static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                                static_cast<std::uint16_t>(r.height), ~0u);
    Reply<xcb_get_image_reply_t> image;
    await_reply(x.c(), cookie.sequence, image);
    if (!image) {
        return fail(fmt::format("Cannot read the screen's pixels: {}", x_error_text(image.error)),
                    ErrorKind::Unavailable);
    }
    return frame_from(x, image->depth, r.width, r.height, xcb_get_image_data(image.reply),
                      static_cast<std::size_t>(xcb_get_image_data_length(image.reply)));
}

// A shared-memory segment attached to the server, reused across grabs of one connection.
class ShmGrabber {
public:
    explicit ShmGrabber(Connection& x) : m_x(x) {
        auto const* extension = xcb_get_extension_data(x.c(), &xcb_shm_id);
        m_available = extension != nullptr && extension->present;
    }
    ~ShmGrabber() { release(); }
    ShmGrabber(ShmGrabber const&) = delete;
    ShmGrabber& operator=(ShmGrabber const&) = delete;

    Result<Frame> grab(xcb_drawable_t drawable, Rect r, std::vector<std::uint8_t> buffer = {}) {
        if (r.width == 0 || r.height == 0) return fail("Nothing of it is on the screen.", ErrorKind::Unavailable);
        // Room for 4 bytes per pixel; frame_from rejects images stored in another width.
        std::size_t const size = std::size_t{r.width} * r.height * 4;
        if (!m_available || !reserve(size)) return get_image(m_x, drawable, r);
        auto cookie =
            xcb_shm_get_image(m_x.c(), drawable, static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                              static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0);
        Reply<xcb_shm_get_image_reply_t> image;
        await_reply(m_x.c(), cookie.sequence, image);
        if (!image) {
            if (m_x.broken()) return fail("the X server closed the connection", ErrorKind::Unavailable);
            // A server that refuses shared memory for this drawable still answers GetImage.
            return get_image(m_x, drawable, r);
        }
        // The reply says that the server has finished writing, so the segment is read only now.
        // The pixels have to be copied out because the next grab overwrites them. The segment may
        // be larger than this image, and the std::min keeps the length within the mapping.
        return frame_from(m_x, image->depth, r.width, r.height, static_cast<std::uint8_t const*>(m_address),
                          std::min<std::size_t>(image->size, m_size), std::move(buffer));
    }

private:
    // Makes the segment hold at least `size` bytes. It grows but never shrinks: after 1920 by 1080
    // (8294400 bytes), a grab of 1280 by 720 (3686400 bytes) uses the same one. A failure clears
    // m_available, so later grabs go straight to GetImage and do not try again.
    bool reserve(std::size_t size) {
        if (m_address != nullptr && m_size >= size) return true;
        release();
        int const id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return m_available = false;
        // Mapped read-only on this side, since only the server writes pixels; the last argument of
        // the attach below is 0 so that it may.
        void* address = ::shmat(id, nullptr, SHM_RDONLY);
        // shmat answers (void*)-1 on failure.
        if (address == reinterpret_cast<void*>(-1)) {  // NOLINT(performance-no-int-to-ptr)
            ::shmctl(id, IPC_RMID, nullptr);
            return m_available = false;
        }
        m_segment = xcb_generate_id(m_x.c());
        auto check = xcb_shm_attach_checked(m_x.c(), m_segment, static_cast<std::uint32_t>(id), 0);
        // A round trip first, bounded: once its answer is in, the attach's error (if any) is too.
        Reply<xcb_get_input_focus_reply_t> sync;
        // The server handles requests in order, so an answer to this later one proves that the
        // attach has been dealt with, and xcb_request_check need not wait for it.
        bool const answered = await_reply(m_x.c(), xcb_get_input_focus(m_x.c()).sequence, sync);
        xcb_generic_error_t* error = answered ? xcb_request_check(m_x.c(), check) : nullptr;
        if (!answered) {
            ::shmctl(id, IPC_RMID, nullptr);
            ::shmdt(address);
            return m_available = false;
        }
        // Marked for removal now: the segment goes when both sides have detached, even after a crash.
        ::shmctl(id, IPC_RMID, nullptr);
        if (error != nullptr) {
            std::free(error);
            ::shmdt(address);
            return m_available = false;
        }
        // Set only after the attach has succeeded: a non-null m_address is the sign that there is
        // a segment to use and to release.
        m_address = address;
        m_size = size;
        return true;
    }
    void release() {
        if (m_address == nullptr) return;
        // Flushed at once, as no later request may follow to carry the detach to the server.
        xcb_shm_detach(m_x.c(), m_segment);
        xcb_flush(m_x.c());
        ::shmdt(m_address);
        m_address = nullptr;
        m_size = 0;
    }

    // Must outlive the grabber, whose destructor still sends the detach. Callers create the
    // connection first, so it is destroyed last.
    Connection& m_x;
    bool m_available = false;
    void* m_address = nullptr;
    std::size_t m_size = 0;
    xcb_shm_seg_t m_segment = 0;
};

Rect root_rect(Connection& x) {
    auto cookie = xcb_get_geometry(x.c(), x.root());
    Reply<xcb_get_geometry_reply_t> geometry;
    await_reply(x.c(), cookie.sequence, geometry);
    // The size in the connection's set-up data dates from the moment of connecting and does not
    // follow a resolution change, so it serves only when the root cannot be asked.
    if (!geometry) return Rect{0, 0, x.screen().width_in_pixels, x.screen().height_in_pixels};
    return Rect{0, 0, geometry->width, geometry->height};
}

// A stream for one run: start() opens the connection and launches the thread, the thread fills
// m_queue, and stop() ends and joins it. m_started stays set, so a stopped stream cannot be
// started again.
class X11FrameStream final : public FrameStream {
public:
    X11FrameStream(std::optional<std::string> display, CaptureMonitor monitor)
        : m_display(std::move(display)), m_monitor(std::move(monitor)) {}
    // Joins the thread before the members it uses go away; destroying a joinable std::thread would
    // also end the program.
    ~X11FrameStream() override { (void)stop(); }

    Result<void> start() override {
        if (m_thread.joinable() || m_started) return fail("The frame stream is already started.", ErrorKind::Busy);
        // Opened on the caller's thread, so a missing display is reported by start() itself.
        // m_started is set only afterwards, which leaves a failed start free to be repeated.
        auto connection = TRY(Connection::open(m_display));
        m_started = true;
        m_thread = std::thread([this, x = std::move(connection)]() mutable { grab_loop(*x); });
        return {};
    }
    Result<void> stop() override {
        // The flag goes first, or the join would wait for a loop that has no reason to end. The
        // join can last as long as the current grab and the sleep after it.
        m_stopping.store(true);
        if (m_thread.joinable()) m_thread.join();
        m_queue.close();
        return {};
    }
    FrameSource& frames() override { return m_queue; }

private:
    void grab_loop(Connection& x) {
        ShmGrabber grabber(x);
        Rect const wanted{m_monitor.x, m_monitor.y, m_monitor.width, m_monitor.height};
        auto next = std::chrono::steady_clock::now();
        while (!m_stopping.load()) {
            // Clipped to the screen as it is now: after a resolution change the frames take the new size.
            auto frame = grabber.grab(x.root(), clip(wanted, root_rect(x)), m_queue.spare_buffer());
            // A dead connection ends the stream. Any other failed grab, such as a monitor area
            // that no longer lies on the screen, only skips this frame and is tried again in the
            // next period.
            if (x.broken()) break;
            if (frame) m_queue.push(std::move(*frame));
            // Steps from the planned time and not from now, so the time a grab takes does not slow
            // the rate: one of 10 ms is followed by a sleep up to 33 ms. One of 50 ms has missed
            // its slot, so the plan moves to now and no burst of grabs follows to catch up.
            next += kGrabPeriod;
            auto const now = std::chrono::steady_clock::now();
            if (next < now) next = now;
            std::this_thread::sleep_until(next);
        }
        // Needed besides the close in stop(), because the loop also ends by itself when the server
        // goes away.
        m_queue.close();
    }

    std::optional<std::string> m_display;
    CaptureMonitor m_monitor;
    FrameQueue m_queue{2};
    // Written by the thread that calls stop() and read by the grab thread.
    std::atomic<bool> m_stopping{false};
    bool m_started = false;
    std::thread m_thread;
};

class X11CaptureFacility final : public CaptureFacility {
public:
    explicit X11CaptureFacility(std::optional<std::string> display) : m_display(std::move(display)) {}

    Result<std::vector<CaptureMonitor>> monitors() override {
        auto x = TRY(Connection::open(m_display));
        auto const* randr = xcb_get_extension_data(x->c(), &xcb_randr_id);
        std::vector<CaptureMonitor> out;
        if (randr != nullptr && randr->present) {
            // The 1 asks for active monitors only. A server whose RandR does not know this request
            // answers with an error, and the whole screen is listed instead.
            auto cookie = xcb_randr_get_monitors(x->c(), x->root(), 1);
            Reply<xcb_randr_get_monitors_reply_t> monitors;
            await_reply(x->c(), cookie.sequence, monitors);
            if (monitors) {
                for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.reply); it.rem > 0;
                     xcb_randr_monitor_info_next(&it)) {
                    auto const& m = *it.data;
                    CaptureMonitor monitor{.name = atom_name(*x, m.name),
                                           .x = m.x,
                                           .y = m.y,
                                           .width = m.width,
                                           .height = m.height,
                                           .primary = m.primary != 0};
                    out.push_back(std::move(monitor));
                }
            }
        }
        // Stands in for the whole screen, so callers get at least one monitor. Whether it is the
        // primary one is unknown, hence an error there and not false.
        if (out.empty()) {
            Rect const screen = root_rect(*x);
            out.push_back(CaptureMonitor{.name = "screen",
                                         .x = 0,
                                         .y = 0,
                                         .width = screen.width,
                                         .height = screen.height,
                                         .primary = fail("The X server reports no monitors.", ErrorKind::NotFound)});
        }
        return out;
    }

    Result<std::vector<CaptureWindowInfo>> windows() override {
        auto x = TRY(Connection::open(m_display));
        Atoms const atoms(*x);
        std::optional<xcb_window_t> active;
        active = first_card32(read_property(*x, x->root(), atoms.active, 4));
        std::vector<CaptureWindowInfo> out;
        auto const ids = client_windows(*x, atoms);
        // Separates a screen without windows from a server that went away while they were listed.
        if (x->broken()) return fail(kServerGone, ErrorKind::Unavailable);
        for (auto id : ids) {
            out.push_back(describe_window(*x, atoms, id, active));
            if (x->broken()) return fail(kServerGone, ErrorKind::Unavailable);
        }
        return out;
    }

    Result<Frame> capture_monitor(CaptureMonitor const& monitor) override {
        auto x = TRY(Connection::open(m_display));
        // Declared after the connection, so it is destroyed before it; the segment lasts for this
        // one grab.
        ShmGrabber grabber(*x);
        return grabber.grab(x->root(), clip(Rect{monitor.x, monitor.y, monitor.width, monitor.height}, root_rect(*x)));
    }

    Result<Frame> capture_window(std::uint32_t window_id) override {
        auto x = TRY(Connection::open(m_display));
        // All three requests go out before the first wait, which costs one round trip and keeps
        // the answers close together in time.
        auto attributes_cookie = xcb_get_window_attributes(x->c(), window_id);
        auto geometry_cookie = xcb_get_geometry(x->c(), window_id);
        auto origin_cookie = xcb_translate_coordinates(x->c(), window_id, x->root(), 0, 0);
        Reply<xcb_get_window_attributes_reply_t> attributes;
        await_reply(x->c(), attributes_cookie.sequence, attributes);
        Reply<xcb_get_geometry_reply_t> geometry;
        await_reply(x->c(), geometry_cookie.sequence, geometry);
        Reply<xcb_translate_coordinates_reply_t> origin;
        await_reply(x->c(), origin_cookie.sequence, origin);
        if (!attributes || !geometry || !origin)
            return fail(fmt::format("The window {} is gone.", window_id), ErrorKind::NotFound);
        // GetImage works only on a viewable window; a minimized one or one on a hidden parent is
        // refused here with a clearer message.
        if (attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            return fail(fmt::format("The window {} is not shown.", window_id), ErrorKind::Unavailable);
        // Only the part on the screen can be read; in the window's own coordinates.
        Rect const on_root = clip(Rect{origin->dst_x, origin->dst_y, geometry->width, geometry->height}, root_rect(*x));
        // A window at (-100, 50) of 800 by 600 has its visible part at (0, 50) on the root, which
        // is (100, 0) in the window, 700 by 600 in size. The same offset later tells pad_to where
        // to put the part.
        Rect const local{on_root.x - origin->dst_x, on_root.y - origin->dst_y, on_root.width, on_root.height};
        // A window wholly off the screen has an empty rectangle, so it fails here and does not
        // become an all-black frame.
        auto part = TRY(get_image(*x, window_id, local));
        if (part.width == geometry->width && part.height == geometry->height) return part;
        // A window partly off the screen keeps its full size, so a recording of it goes on when it is moved;
        // the part off the screen is black.
        return pad_to(std::move(part), static_cast<std::uint32_t>(local.x), static_cast<std::uint32_t>(local.y),
                      geometry->width, geometry->height);
    }

    Result<std::unique_ptr<FrameStream>> frame_stream(CaptureMonitor const& monitor) override {
        // The stream is returned unstarted; problems with the display appear when start() is
        // called.
        return std::unique_ptr<FrameStream>(std::make_unique<X11FrameStream>(m_display, monitor));
    }

private:
    static std::string atom_name(Connection& x, xcb_atom_t atom) {
        auto cookie = xcb_get_atom_name(x.c(), atom);
        Reply<xcb_get_atom_name_reply_t> name;
        await_reply(x.c(), cookie.sequence, name);
        // A monitor whose name cannot be read is still listed, with an empty name.
        if (!name) return {};
        return window_title_text(std::string_view(xcb_get_atom_name_name(name.reply),
                                                  static_cast<std::size_t>(xcb_get_atom_name_name_length(name.reply))),
                                 false);
    }

    std::optional<std::string> m_display;
};

}  // namespace

// Contacts no server, so a wrong display name shows up only in the first call that opens a
// connection.
std::shared_ptr<CaptureFacility> x11_capture_facility(std::optional<std::string> display) {
    return std::make_shared<X11CaptureFacility>(std::move(display));
}

}  // namespace tavro::recording
