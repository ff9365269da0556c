/*
 * Picks links out of launch arguments by their scheme and holds them until something can receive
 * them. LaunchLinks queues whole launches under a mutex until open supplies the schemes and the
 * callback, then filters and announces each one; close ends that for good. HeldLinkEvents is a
 * separate store without a lock, keeping messages per event name, filled by hold and emptied by
 * take.
 */
#include "shell/deep_links.hpp"

#include "app/startup.hpp"
#include "core/ascii.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tavro::shell {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Nothing counts as a scheme until a colon is reached: "notes.txt" runs to the end and gives
// empty, and "--flag" already fails on its first character.
std::string_view url_scheme(std::string_view text) {
    if (text.empty() || !is_letter(text.front())) return {};
    for (std::size_t index = 1; index < text.size(); ++index) {
        char const c = text[index];
        if (c == ':') return text.substr(0, index);
        if (!is_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

namespace {

bool is_deep_link(std::string_view argument, std::span<std::string const> schemes) {
    auto const scheme = url_scheme(argument);
    return !scheme.empty() &&
           std::ranges::any_of(schemes, [&](std::string const& known) { return ascii_iequals(known, scheme); });
}

}  // namespace

// With no arguments at all the offset is 0, since a subspan starting past the end is undefined.
std::vector<std::string> deep_link_urls(std::span<std::string const> arguments, std::span<std::string const> schemes) {
    std::vector<std::string> urls;
    // The first argument is the program itself, whatever it looks like.
    for (auto const& argument : arguments.subspan(std::min<std::size_t>(1, arguments.size()))) {
        if (is_deep_link(argument, schemes)) urls.push_back(argument);
    }
    return urls;
}

std::vector<std::string> without_deep_links(std::span<std::string const> arguments,
                                            std::span<std::string const> schemes) {
    std::vector<std::string> kept;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (index == 0 || !is_deep_link(arguments[index], schemes)) kept.push_back(arguments[index]);
    }
    return kept;
}

void LaunchLinks::add(std::span<std::string const> arguments) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    if (m_announce) {
        announce_locked(arguments);
        return;
    }
    // A 65th waiting launch pushes out the first.
    if (m_waiting.size() == kMaxWaiting) m_waiting.pop_front();
    m_waiting.emplace_back(arguments.begin(), arguments.end());
}

// The callback must not call back into this object: m_mutex is held while it runs and is not
// recursive.
void LaunchLinks::open(std::vector<std::string> schemes, Announce announce) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    m_schemes = std::move(schemes);
    m_announce = std::move(announce);
    for (auto const& arguments : m_waiting)
        announce_locked(arguments);
    m_waiting.clear();
}

// Taking the lock waits for an announcement in progress, so none runs once close has returned.
void LaunchLinks::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_announce = nullptr;
    m_waiting.clear();
}

// Call with m_mutex held and m_announce set.
void LaunchLinks::announce_locked(std::span<std::string const> arguments) {
    auto const urls = deep_link_urls(arguments, m_schemes);
    if (!urls.empty()) m_announce(urls);
}

bool HeldLinkEvents::holds(std::string_view event) { return event == kDeepLinkEvent || event == kOAuthCallbackEvent; }

void HeldLinkEvents::hold(std::string_view event, std::string message) {
    // The map's transparent comparison finds the view without building a string; the key is built
    // just for a name's first message.
    auto found = m_held.find(event);
    if (found == m_held.end()) found = m_held.emplace(std::string(event), std::deque<std::string>()).first;
    if (found->second.size() == kMaxHeld) found->second.pop_front();
    found->second.push_back(std::move(message));
}

std::vector<std::string> HeldLinkEvents::take(std::string_view event) {
    auto const found = m_held.find(event);
    if (found == m_held.end()) return {};
    std::vector<std::string> held(std::make_move_iterator(found->second.begin()),
                                  std::make_move_iterator(found->second.end()));
    m_held.erase(found);
    return held;
}

}  // namespace tavro::shell
