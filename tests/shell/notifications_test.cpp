/*
 * Runs the desktop notification calls against a D-Bus daemon started for each test, with a fake
 * notification server that a test may or may not put on it. The calls answer through callbacks, so
 * the fixture's helpers start a call and then run the main context until the callback has stored
 * its answer. The server writes down what arrives, which lets a test compare both ends: what the
 * caller got back and what went over the bus. The reader of the page's JSON arguments and the
 * permission names need no bus and are tested as plain functions.
 */
#include "shell/notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/private_bus.hpp"

namespace tavro::shell {
namespace {

using test::BusPeer;
using test::PrivateBus;

// The signatures here have to agree with the format strings in start_server: Notify takes
// (susssasa{sv}i) and answers (u), and GetServerInformation answers (ssss).
constexpr char const* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
</interface></node>)";

// Holds its own copies of the strings, because those unpacked from the message point into it and
// end with it. desktop_entry stays empty when the hint was not sent.
struct ReceivedNotification {
    std::string application, icon, title, body, desktop_entry;
    guint32 replaces_id = 0;
    gint32 timeout = 0;
};

// Each test runs its own main context and its own bus.
class NotificationsTest : public testing::Test {
protected:
    void SetUp() override {
        // GIO delivers the result of an asynchronous call on the context that was the thread's
        // default when the call began, so this comes before anything touches the bus.
        g_main_context_push_thread_default(m_context);
        m_bus = PrivateBus::start();
        // A fatal failure here skips the test body, but GoogleTest still calls TearDown, so the
        // push above is matched by its pop.
        ASSERT_NE(m_bus, nullptr) << "dbus-daemon did not start";
    }

    void TearDown() override {
        // The server goes first, while its bus is still running, and the context last, once
        // nothing that was created under it is left.
        m_server.reset();
        m_bus.reset();
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    // A notification server that records what it is sent and answers `next_id`, or refuses
    // Notify when `refuse_notify` is set.
    void start_server() {
        m_server = std::make_unique<BusPeer>(
            m_bus->address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
            [this](std::string const& method, GVariant* parameters) -> GVariant* {
                // Recorded before any branch, so a refused call shows up in the list too.
                m_methods.push_back(method);
                if (method == "GetServerInformation")
                    return g_variant_new("(ssss)", "test-server", "tavro-tests", "1.0", "1.2");
                // A null reply makes the peer answer with an error. GetServerInformation has
                // already returned above and is answered even while Notify is refused.
                if (m_refuse_notify) return nullptr;
                ReceivedNotification received;
                char const *application = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
                g_autoptr(GVariantIter) actions = nullptr;
                g_autoptr(GVariant) hints = nullptr;
                // The & formats lend pointers into the message and must not be freed, whereas the
                // action iterator and the hints dictionary are handed over as references, which
                // g_autoptr releases.
                g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &application, &received.replaces_id, &icon, &title,
                              &body, &actions, &hints, &received.timeout);
                received.application = application;
                received.icon = icon;
                received.title = title;
                received.body = body;
                char const* entry = nullptr;
                // The lookup fails when the key is missing or its value is not a string, and then
                // the field keeps its empty default.
                if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) received.desktop_entry = entry;
                m_received.push_back(received);
                return g_variant_new("(u)", m_next_id);
            });
        ASSERT_TRUE(m_server->ready());
    }

    // ASSERT_TRUE returns from this helper only, not from the test. After a timeout the callers
    // below therefore still return, with an empty optional.
    void run_until(std::function<bool()> const& done) {
        ASSERT_TRUE(test::run_until(m_context, done)) << "no answer from the bus";
    }

    // The address is a parameter so that a test can name a bus that does not exist. An empty
    // optional equals no permission state, so a query that never answers fails the comparison in
    // the test as well.
    std::optional<NotificationPermission> permission(std::string const& address) {
        std::optional<NotificationPermission> answer;
        query_notification_permission([&](NotificationPermission state) { answer = state; }, address);
        run_until([&] { return answer.has_value(); });
        return answer;
    }

    // Two layers of outcome: the optional tells whether the callback ran at all, the Result inside
    // it whether the notification was sent. Tests check them in that order, and **id is the number
    // the server gave.
    std::optional<Result<std::uint32_t>> notify(DesktopNotification const& notification) {
        std::optional<Result<std::uint32_t>> answer;
        send_notification(notification, [&](Result<std::uint32_t> id) { answer = std::move(id); }, m_bus->address());
        run_until([&] { return answer.has_value(); });
        return answer;
    }

    GMainContext* m_context = g_main_context_new();
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<BusPeer> m_server;
    std::vector<std::string> m_methods;
    std::vector<ReceivedNotification> m_received;
    // Differs from the replaces_id of 7 that a test sends, so handing that number back could not
    // pass for the server's answer.
    guint32 m_next_id = 41;
    bool m_refuse_notify = false;
};

TEST_F(NotificationsTest, PermissionIsGrantedWhenAServerAnswers) {
    start_server();
    EXPECT_EQ(permission(m_bus->address()), NotificationPermission::Granted);
    // Comparing the whole list also shows that asking for the permission sends no notification.
    EXPECT_EQ(m_methods, std::vector<std::string>{"GetServerInformation"});
}

TEST_F(NotificationsTest, PermissionIsDeniedWhenNoServerOwnsTheName) {
    // The bus is running here but start_server was not called, so the connection succeeds and only
    // the name has no owner.
    EXPECT_EQ(permission(m_bus->address()), NotificationPermission::Denied);
}

TEST_F(NotificationsTest, PermissionIsDeniedWhenThereIsNoBus) {
    // Nothing listens at this path, so it is the connection itself that fails.
    auto const address = "unix:path=" + (std::filesystem::temp_directory_path() / "tavro-no-bus-here").string();
    EXPECT_EQ(permission(address), NotificationPermission::Denied);
}

TEST_F(NotificationsTest, NotifyReachesTheServerWithTheApplicationsName) {
    start_server();
    auto const id = notify(DesktopNotification{
        "Approval needed", "Tavro is waiting for your approval to continue a task.", "dialog-information", 7});
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(*id) << id->error().message;
    EXPECT_EQ(**id, 41u);
    ASSERT_EQ(m_received.size(), 1u);
    auto const& received = m_received.front();
    EXPECT_EQ(received.application, "Tavro");
    EXPECT_EQ(received.title, "Approval needed");
    EXPECT_EQ(received.body, "Tavro is waiting for your approval to continue a task.");
    EXPECT_EQ(received.icon, "dialog-information");
    EXPECT_EQ(received.replaces_id, 7u);
    // In the notification protocol -1 leaves the time on screen to the server.
    EXPECT_EQ(received.timeout, -1);
    EXPECT_EQ(received.desktop_entry, "ai.tavro.desktop");
}

// Markup, non-ASCII letters and line breaks must arrive as given, neither escaped nor stripped.
// The replaces_id of 0 means a new notification that takes the place of none.
TEST_F(NotificationsTest, NotifyPassesTextUnchanged) {
    start_server();
    auto const id = notify(DesktopNotification{"Ünïcode & <b>tags</b>", "line one\nline two", "", 0});
    ASSERT_TRUE(id.has_value() && *id);
    ASSERT_EQ(m_received.size(), 1u);
    EXPECT_EQ(m_received.front().title, "Ünïcode & <b>tags</b>");
    EXPECT_EQ(m_received.front().body, "line one\nline two");
    EXPECT_EQ(m_received.front().replaces_id, 0u);
}

TEST_F(NotificationsTest, NotifyFailsWhenNoServerOwnsTheName) {
    auto const id = notify(DesktopNotification{"Approval needed", "", "", 0});
    ASSERT_TRUE(id.has_value());
    ASSERT_FALSE(*id);
    EXPECT_EQ(id->error().kind, ErrorKind::Unavailable);
    // Only the beginning is compared, since the rest is the reason reported for the failure.
    EXPECT_TRUE(id->error().message.starts_with("The notification could not be shown: ")) << id->error().message;
}

TEST_F(NotificationsTest, NotifyFailsWhenTheServerRefuses) {
    m_refuse_notify = true;
    start_server();
    auto const id = notify(DesktopNotification{"Approval needed", "", "", 0});
    ASSERT_TRUE(id.has_value());
    ASSERT_FALSE(*id);
    // Searched for inside the message, because the server's own words come wrapped in other text.
    EXPECT_NE(id->error().message.find("the test server refused"), std::string::npos) << id->error().message;
}

struct NotificationArgsCase {
    std::string_view label;
    std::string_view args;
    std::optional<DesktopNotification> expected;  // nullopt: refused
};

class ReadNotifyArgsTest : public testing::TestWithParam<NotificationArgsCase> {};

TEST_P(ReadNotifyArgsTest, ReadsThePagesOptions) {
    auto const& c = GetParam();
    auto const read = read_notify_args(nlohmann::json::parse(c.args));
    // Every refusal carries the same message and blames `options`, even when the fault lies in one
    // field, as with a title of 5.
    if (!c.expected) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, "invalid args `options` for command plugin:notification|notify");
        EXPECT_EQ(read.error().kind, ErrorKind::InvalidInput);
        return;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->title, c.expected->title);
    EXPECT_EQ(read->body, c.expected->body);
    EXPECT_EQ(read->icon, c.expected->icon);
    EXPECT_EQ(read->replaces_id, c.expected->replaces_id);
}

// Null counts as absent, giving empty text or an id of 0, but a value of the wrong type refuses
// the whole call. Ids end at the largest signed 32-bit number: 2147483647 is read and 2147483648
// refused, although replaces_id is unsigned. A bare string in place of the options object is taken
// as the title.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadNotifyArgsTest,
    testing::Values(
        NotificationArgsCase{"title_only", R"({"options":{"title":"Hi"}})", DesktopNotification{"Hi", "", "", 0}},
        NotificationArgsCase{"every_field", R"({"options":{"title":"Hi","body":"There","icon":"tavro","id":12}})",
                             DesktopNotification{"Hi", "There", "tavro", 12}},
        NotificationArgsCase{"nulls_are_absent", R"({"options":{"title":"Hi","body":null,"icon":null,"id":null}})",
                             DesktopNotification{"Hi", "", "", 0}},
        NotificationArgsCase{"options_as_title", R"({"options":"Just a title"})",
                             DesktopNotification{"Just a title", "", "", 0}},
        NotificationArgsCase{"other_fields_ignored", R"({"options":{"title":"Hi","sound":"bell","extra":{"a":1}}})",
                             DesktopNotification{"Hi", "", "", 0}},
        NotificationArgsCase{"largest_id", R"({"options":{"title":"Hi","id":2147483647}})",
                             DesktopNotification{"Hi", "", "", 2147483647u}},
        NotificationArgsCase{"no_options", R"({})", std::nullopt},
        NotificationArgsCase{"not_an_object", R"([1])", std::nullopt},
        NotificationArgsCase{"options_number", R"({"options":3})", std::nullopt},
        NotificationArgsCase{"no_title", R"({"options":{"body":"There"}})", std::nullopt},
        NotificationArgsCase{"title_number", R"({"options":{"title":5}})", std::nullopt},
        NotificationArgsCase{"body_number", R"({"options":{"title":"Hi","body":5}})", std::nullopt},
        NotificationArgsCase{"negative_id", R"({"options":{"title":"Hi","id":-1}})", std::nullopt},
        NotificationArgsCase{"id_too_large", R"({"options":{"title":"Hi","id":2147483648}})", std::nullopt},
        NotificationArgsCase{"fractional_id", R"({"options":{"title":"Hi","id":1.5}})", std::nullopt}),
    [](auto const& info) { return std::string(info.param.label); });

// The page compares these exact lower-case words, so changing one changes what it sees.
TEST(NotificationPermissionName, NamesTheStatesAsThePageReadsThem) {
    EXPECT_EQ(notification_permission_name(NotificationPermission::Granted), "granted");
    EXPECT_EQ(notification_permission_name(NotificationPermission::Denied), "denied");
}

}  // namespace
}  // namespace tavro::shell
