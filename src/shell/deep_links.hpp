#pragma once
// The desktop hands a link of the application's scheme to the program as a launch argument (the
// desktop entry's "%u"); these are the arguments the deep-link event announces. No GTK here.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::shell {

// The scheme of `text` when it starts with one ("tavro" of "tavro://open"), as written; empty
// when it has none. A scheme is a letter, then letters, digits, "+", "-" or ".", then ":".
std::string_view url_scheme(std::string_view text);

// The arguments after the program name whose scheme is one of `schemes`, compared without regard
// to case, in the order given.
std::vector<std::string> deep_link_urls(std::span<std::string const> arguments, std::span<std::string const> schemes);

// The arguments with those links left out: a restart must not hand the same link (a one-time
// sign-in code, say) to the app a second time.
std::vector<std::string> without_deep_links(std::span<std::string const> arguments,
                                            std::span<std::string const> schemes);

// The links of every launch, each launch's as one announcement, held until the deep-link handler
// listens and from then on announced at once. A later launch may come before the shell exists;
// its arguments wait here with the first launch's. Thread-safe.
class LaunchLinks {
public:
    using Announce = std::function<void(std::vector<std::string> const& urls)>;

    // Past this many launches waiting, the oldest go (a flood of launches before start-up ends).
    static constexpr std::size_t kMaxWaiting = 64;

    // A launch's arguments, the program name first; one without links is nothing to announce.
    void add(std::span<std::string const> arguments);
    // Announces the links of `schemes` among what waits, in arrival order, then those of every
    // later launch as it comes. `announce` runs under this object's lock, so announcements never
    // overtake one another.
    void open(std::vector<std::string> schemes, Announce announce);
    // Later launches are dropped: the handler is going away.
    void close();

private:
    void announce_locked(std::span<std::string const> arguments);

    std::mutex m_mutex;
    std::vector<std::string> m_schemes;
    std::deque<std::vector<std::string>> m_waiting;
    Announce m_announce;
    bool m_closed = false;
};

// Events that carry a link to the page ("deep-link://new-url", "oauth-callback"), emitted while no
// page listened to them: each is kept (the newest kMaxHeld of a name) until a page listens to its
// name, and then handed to that page once. Main thread.
class HeldLinkEvents {
public:
    static constexpr std::size_t kMaxHeld = 32;

    static bool holds(std::string_view event);
    // `message` is the event as the page reads it ({"event", "payload"} JSON text).
    void hold(std::string_view event, std::string message);
    // What was held for `event`, oldest first; nothing is held for it afterwards.
    std::vector<std::string> take(std::string_view event);

private:
    std::map<std::string, std::deque<std::string>, std::less<>> m_held;
};

}  // namespace tavro::shell
