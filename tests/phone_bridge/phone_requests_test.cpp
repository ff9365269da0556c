// The phone's requests through the whole desktop side: the bridge stand-in writes the request
// line, the supervisor's reader dispatches it, and the reply comes back on the stand-in's input.
// Behind it a real "chat.db", a real terminal table running a stand-in agent, the chat relay and
// a recording emitter standing in for the page.
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <set>

#include <boost/asio/co_spawn.hpp>

#include "agent_threads/operations.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "conversations/conversation_fixture.hpp"
#include "core/timeout.hpp"
#include "database/connection.hpp"
#include "memory/claude_projects.hpp"
#include "orchestrator/active_runs.hpp"
#include "orchestrator/orchestrate.hpp"
#include "phone_bridge/access_checks.hpp"
#include "phone_bridge/chat_remote.hpp"
#include "phone_bridge/phone_requests.hpp"
#include "phone_bridge/supervisor_fixture.hpp"
#include "support/log_capture.hpp"
#include "terminals/terminal_buffers.hpp"

namespace tavro::phone_bridge::bridge_test {
namespace {

using std::chrono::milliseconds;

// The agent id consists of hex letters where it matters: upper-casing it gives another spelling of
// the same UUID, which the claim test relies on.
constexpr char const* kChat = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr char const* kOtherChat = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr char const* kAgent = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
constexpr char const* kOtherAgent = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
constexpr char const* kSessionA = "0a0a0a0a-0000-4000-8000-00000000000a";
constexpr char const* kSessionB = "0b0b0b0b-0000-4000-8000-00000000000b";
constexpr char const* kSessionC = "0c0c0c0c-0000-4000-8000-00000000000c";
// The manual clock's time, in milliseconds. Fence ages are counted back from it, so two hours
// earlier is kNow - 7'200'000.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The constructor builds the state the bridge will ask for and starts the bridge last. Helpers
// write rows, terminals and transcripts directly, while `ask`, `result` and `refused` go the
// phone's way. A test can therefore compare what is stored with what a phone gets to see.
class PhoneRequests : public BridgeFixture {
protected:
    PhoneRequests() {
        // The vector extension loads once per process, from the resource folder of the first
        // connection: this one must have it too.
        fs::create_directory_symlink(source_checkout_dir() / "Resources/sqlite-vec", home.root() / "R/sqlite-vec");
        database::DbOpenOptions options;
        options.path = must(database::get_db_path(paths.data_dir()));
        pool = must(database::DbPool::open(options));
        must(states.put(pool));
        // Both profiles exist and are ready, so when something of the second one is refused, the
        // reason is ownership and not a missing profile.
        exec(std::string("INSERT INTO profiles (id, account_user_id, email, display_name, org_id, org_name, state, "
                         "created_at, last_active_at) VALUES ('") +
             kOwner + "', 'u1', 'a@example.com', 'A', 'o1', 'O', 'ready', 1, 1), ('" + kOther +
             "', 'u2', 'b@example.com', 'B', 'o2', 'O', 'ready', 1, 1);");
        // The services keep a pointer to `clock`, so it has to be a member that lives as long as
        // the fixture.
        must(states.put(std::make_shared<conversations::ConversationServices>(
            conversations::ConversationServices{.indexer = indexer, .clock = &clock})));
        must(states.put(remote));
        must(states.put(terminals));
        fs::create_directories(root / "src");
        fs::create_directories(outside);
        settings()->set(std::string(kOwnerKey), kOwner);
        // Only `root` is advertised. `outside` exists on disk, so its refusals come from the root
        // list and not from a missing folder.
        settings()->set(roots_key(kOwner), json::array({root.string()}));
        must(settings()->save());

        fs::create_directories(bin);
        saved_path = getenv("PATH") ? std::optional<std::string>(getenv("PATH")) : std::nullopt;
        setenv("PATH", (bin.string() + ":" + saved_path.value_or("/usr/bin:/bin")).c_str(), 1);
        // An agent that shows a numbered question and reports what it is sent.
        std::ofstream(bin / "agent.py") << R"(import os, sys, tty
tty.setraw(0)
os.write(1, b"Do you want to proceed?\r\n\xe2\x9d\xaf 1. Yes\r\n  2. No\r\n")
data = b""
while True:
    data += os.read(0, 1024)
    os.write(1, b"got:" + data.hex().encode() + b"\r\n")
)";
        // `exec` replaces the shell, so the process the terminal started is the Python agent
        // itself and killing it leaves no child behind. The script is found through $0 because the
        // terminal's working folder differs from test to test.
        std::ofstream(bin / "claude") << "#!/bin/sh\nexec python3 \"$(dirname \"$0\")/agent.py\"\n";
        fs::permissions(bin / "claude", fs::perms::owner_all);
        make();
        must(run(manager->start(app)));
        // An EXPECT because gtest's ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(wait_received("roots_update"));
    }
    // The bridge goes first, so no further request can reach the terminals while they are killed.
    // PATH is put back because it belongs to the process, not to the fixture.
    ~PhoneRequests() override {
        manager->kill_sync();
        terminals->kill_all();
        if (saved_path) setenv("PATH", saved_path->c_str(), 1);
    }

    void exec(std::string const& sql) {
        must(pool->with_connection([&](database::Db& db) { return db.execute_batch(sql); }));
    }
    std::int64_t count(std::string const& sql) {
        return must(pool->with_connection([&](database::Db& db) { return db.query_one<std::int64_t>(sql); }));
    }
    // `updated_at` decides the place in the phone's list: a chat at 20 is expected before one at
    // 10.
    void chat(std::string const& id, std::string const& profile, std::int64_t updated_at = 10) {
        must(pool->with_connection([&](database::Db& db) -> Result<void> {
            TRY(
                db.execute("INSERT INTO conversations (id, profile_id, title, created_at, updated_at) VALUES "
                           "(?1, ?2, ?3, 1, ?4)",
                           id, profile, "Chat " + id, updated_at));
            return {};
        }));
    }
    void message(std::string const& conversation, std::string const& id, std::int64_t timestamp) {
        must(pool->with_connection([&](database::Db& db) -> Result<void> {
            TRY(
                db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES "
                           "(?1, ?2, 'user', 'hi', ?3)",
                           id, conversation, timestamp));
            return {};
        }));
    }
    // `link` becomes the relay session id in the metadata; without it the record has no metadata
    // at all. `project` is passed apart from `cwd`, and the restoration tests set both to the
    // root.
    void agent(std::string const& id, std::string const& profile, fs::path const& cwd,
               std::optional<std::string> link = std::nullopt, std::optional<fs::path> project = std::nullopt) {
        std::optional<std::string> metadata;
        if (link) metadata = json{{"dadod_session_id", *link}}.dump();
        must(run(agent_threads::create_agent_conversation_record(
            app, profile, id, "Agent " + id, "claude-code", cwd.string(),
            project ? std::optional<std::string>(project->string()) : std::nullopt, std::nullopt, metadata)));
    }
    // With `session` the terminal resumes that provider session, which is how a test marks a
    // session as already held by a terminal.
    terminals::TerminalBufferInfo terminal(std::string const& profile, fs::path const& cwd,
                                           std::optional<std::string> session = std::nullopt) {
        terminals::CreateTerminalBufferRequest request{
            .profile_id = profile, .cwd = cwd.string(), .cli_kind = terminals::TerminalCliKind::Claude};
        if (session) {
            request.session_id = session;
            request.resume = true;
        }
        return must(terminals->spawn_buffer(std::move(request)));
    }
    // The first record gives the session's working folder and the second the user text that
    // becomes its title. The folder name "p" says nothing about `cwd`, so only the record can.
    void transcript(std::string const& session, fs::path const& cwd) {
        auto const folder = home.home() / ".claude/projects/p";
        fs::create_directories(folder);
        std::ofstream(folder / (session + ".jsonl"))
            << json{{"cwd", cwd.string()}}.dump() << "\n"
            << json{{"type", "user"}, {"message", {{"content", "work on " + session}}}}.dump() << "\n";
    }

    // One request through the stand-in, and its reply.
    json ask(std::string const& method, json const& params = json::object()) {
        // A new id per request ties the reply to it. The search below includes the closing quote,
        // so "q1" does not match the reply to "q10".
        auto const id = "q" + std::to_string(++next_id);
        control({{"op", "send"}, {"line", json{{"id", id}, {"method", method}, {"params", params}}.dump()}});
        auto reply = wait_received("\"id\":\"" + id + "\"");
        EXPECT_TRUE(reply) << method;
        // Without a reply a null value goes back; `contains` is false on it, so the calling helper
        // records a failure too.
        return reply ? json::parse(*reply) : json();
    }
    json result(std::string const& method, json const& params = json::object()) {
        auto reply = ask(method, params);
        EXPECT_TRUE(reply.contains("result")) << method << " " << reply.dump();
        return reply.value("result", json());
    }
    // Checks the shared error code and returns the text, which is what tells one refusal from
    // another.
    std::string refused(std::string const& method, json const& params = json::object()) {
        auto reply = ask(method, params);
        EXPECT_TRUE(reply.contains("error")) << method << " " << reply.dump();
        // Leaves early, because reading a message out of a reply that has none would throw and
        // hide the failure just recorded.
        if (!reply.contains("error")) return "";
        EXPECT_EQ(reply["error"]["code"], -32000);
        return reply["error"]["message"].get<std::string>();
    }
    // The page: answers every phone prompt with `error` (nothing: accepted).
    void page_answers(std::optional<std::string> error) {
        // Keeping the subscription in `page` means a second call replaces the first listener, and
        // `page.reset()` leaves no one listening.
        page = events.listen(std::string(kChatPromptEvent), [this, error](json const& payload) {
            // The coroutine's lambda captures nothing and gets everything as parameters.
            // Parameters are kept in the coroutine's frame, but captures live in the lambda
            // object, a temporary that may be gone before the coroutine finishes. For the same
            // reason the message id and text are passed by value.
            runtime->spawn([](DadodChatRemote& relay, std::string id, std::optional<std::string> text,
                              std::vector<bool>* taken) -> boost::asio::awaitable<void> {
                auto acknowledging = relay.acknowledge_prompt(std::move(id), std::move(text));
                // The result tells whether a prompt was still waiting under that id;
                // `acknowledged` keeps it for the test to check.
                taken->push_back(co_await std::move(acknowledging));
            }(*remote, payload["messageId"].get<std::string>(), error, &acknowledged));
        });
    }

    fs::path root = home.root() / "work/proj";
    // "proj" is a textual prefix of "project", so a root check that compared plain strings would
    // let this folder in.
    fs::path outside = home.root() / "work/project";
    fs::path bin = home.root() / "bin";
    std::optional<std::string> saved_path;
    ManualClock clock{kNow};
    // Declared before `remote`, which takes it by reference; members are built in the order of
    // declaration. Time moves only when a test advances it.
    ManualTimers timers;
    std::shared_ptr<conversations::test::RecordingIndexer> indexer =
        std::make_shared<conversations::test::RecordingIndexer>();
    std::shared_ptr<database::DbPool> pool;
    std::shared_ptr<DadodChatRemote> remote = std::make_shared<DadodChatRemote>(timers);
    std::shared_ptr<terminals::TerminalState> terminals =
        std::make_shared<terminals::TerminalState>(events, home.root() / "term");
    EventSubscription page;
    std::vector<bool> acknowledged;
    int next_id = 0;
};

TEST_F(PhoneRequests, SharedChatsAreTheOwnersWithTheirBusyFlagAndNoOtherProfilesChat) {
    // The other profile's chat is given the newest time, 30, so it would head the list if the
    // profile filter failed.
    chat(kChat, kOwner, 20);
    chat("42", kOwner, 10);
    chat(kOtherChat, kOther, 30);
    exec(std::string("UPDATE conversations SET selected_provider = 'anthropic', selected_model = 'm1' WHERE id = '") +
         kChat + "'");
    auto orchestrations = std::make_shared<orchestrator::OrchestratorState>(nullptr, nullptr);
    // A registered run is what makes a chat busy: this one reports true, and "42" without a run
    // reports false.
    must(orchestrations->runs().register_session(kChat, nullptr));
    must(states.put(orchestrations));

    EXPECT_EQ(
        result("chat_list_sessions"),
        json::parse(
            std::string(R"({"sessions":[{"busy":true,"selectedModel":"m1","selectedProvider":"anthropic",)"
                        R"("sessionId":")") +
            kChat + R"(","title":"Chat )" + kChat +
            R"("},{"busy":false,"selectedModel":null,"selectedProvider":null,"sessionId":"42","title":"Chat 42"}]})"));
    // Another profile's chat is never reached, and nothing goes to the page for it.
    for (auto const& [method, extra] : std::vector<std::pair<std::string, json>>{
             {"chat_messages", json::object()},
             {"chat_submit_prompt", {{"prompt", "hello"}}},
             {"chat_cancel", json::object()},
             {"chat_pending_approval", json::object()},
             {"chat_respond_to_approval", {{"requestId", "r"}, {"optionId", "approve"}}}}) {
        // Each request is complete apart from the chat it names, so the refusal cannot come from a
        // missing parameter.
        json params = extra;
        params["sessionId"] = kOtherChat;
        EXPECT_EQ(refused(method, params), "chat is not shared with paired devices") << method;
    }
    EXPECT_TRUE(events.events_named(kChatPromptEvent).empty());
    EXPECT_TRUE(events.events_named(kChatCancelEvent).empty());

    // Sharing off: an empty list and a refusal for the owner's own chat too.
    must(set_chats_shared(app, kOwner, false));
    // With sharing off the list is answered and empty, while a request for one chat is an error.
    EXPECT_EQ(result("chat_list_sessions"), json::parse(R"({"sessions":[]})"));
    EXPECT_EQ(refused("chat_messages", {{"sessionId", kChat}}), "chat is not shared with paired devices");
}

TEST_F(PhoneRequests, ChatMessagesReadAnIntegerLowerBoundOnly) {
    chat(kChat, kOwner);
    message(kChat, "m1", 100);
    message(kChat, "m2", 200);
    auto ids = [&](json const& params) {
        std::vector<std::string> out;
        for (auto const& entry : result("chat_messages", params)["messages"])
            out.push_back(entry["id"].get<std::string>());
        return out;
    };
    std::vector<std::string> const both{"m1", "m2"};
    EXPECT_EQ(ids({{"sessionId", kChat}}), both);
    // A fraction counts as no bound at all, so both messages come and the request is not refused.
    EXPECT_EQ(ids({{"sessionId", kChat}, {"afterTimestamp", 1.5}}), both);
    // The text is not converted. Read as the number 123, it would have dropped m1, whose time is
    // 100.
    EXPECT_EQ(ids({{"sessionId", kChat}, {"afterTimestamp", "123"}}), both);
    // The bound 150 lies between the two times, 100 and 200, so only m2 is left.
    EXPECT_EQ(ids({{"sessionId", kChat}, {"afterTimestamp", 150}}), std::vector<std::string>{"m2"});
    EXPECT_EQ(result("chat_messages", {{"sessionId", kChat}, {"afterTimestamp", 150}})["messages"][0],
              json::parse(R"({"id":"m2","role":"user","text":"hi","timestamp":200})"));
}

TEST_F(PhoneRequests, APromptGoesToTheMainWindowAndTheReplyFollowsThePagesAnswer) {
    chat(kChat, kOwner);
    page_answers(std::nullopt);
    // Cleaning drops the \x01, turns \r\n into \n and trims both ends, which gives "fix\n it". The
    // blank after the line feed stays, because only the outer ones are trimmed.
    auto reply = result("chat_submit_prompt", {{"sessionId", kChat}, {"prompt", "  fix\r\n it \x01 "}});
    ASSERT_EQ(reply["accepted"], true);
    auto const sent = events.events_named(kChatPromptEvent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].window, "main");
    // Compared as text, so the order of the members is fixed as well. The message id must be the
    // one the phone got in its reply.
    EXPECT_EQ(sent[0].payload, std::string(R"({"conversationId":")") + kChat + R"(","ownerProfileId":")" + kOwner +
                                   R"(","messageId":")" + reply["messageId"].get<std::string>() +
                                   R"(","prompt":"fix\n it"})");
    // True means the waiter was already registered when the page answered.
    EXPECT_EQ(acknowledged, std::vector<bool>{true});

    page_answers("This chat is not open on the desktop.");
    // The page's own text reaches the phone unchanged.
    EXPECT_EQ(refused("chat_submit_prompt", {{"sessionId", kChat}, {"prompt", "again"}}),
              "This chat is not open on the desktop.");

    // Blanks only: refused before the chat is even looked at, and nothing reaches the page.
    auto const before = events.events_named(kChatPromptEvent).size();
    // The two refusals come from different steps. Control characters pass the check for a blank
    // prompt and leave nothing after cleaning, so the message is empty; plain white space already
    // fails as a missing prompt.
    EXPECT_EQ(refused("chat_submit_prompt", {{"sessionId", kOtherChat}, {"prompt", "\x01\x02 \r"}}),
              "The message is empty.");
    EXPECT_EQ(refused("chat_submit_prompt", {{"sessionId", kOtherChat}, {"prompt", " \t\r\n "}}), "prompt is required");
    EXPECT_EQ(events.events_named(kChatPromptEvent).size(), before);
    // A number is treated like a missing prompt and is not turned into text.
    EXPECT_EQ(refused("chat_submit_prompt", {{"sessionId", kChat}, {"prompt", 5}}), "prompt is required");

    // An event that cannot go out: its text, and no waiter left behind (no page listens now).
    page.reset();
    events.fail_window_delivery(Error{"the page is gone", ErrorKind::Unavailable, {}});
    // The manual clock does not move here, so the reply shows that a failed delivery is reported
    // at once and not after the prompt's time limit.
    EXPECT_EQ(refused("chat_submit_prompt", {{"sessionId", kChat}, {"prompt", "lost"}}), "the page is gone");
    EXPECT_EQ(refused("chat_cancel", {{"sessionId", kChat}}), "the page is gone");
    events.fail_window_delivery(std::nullopt);
    // A waiter left over from a failed prompt would be counted here.
    EXPECT_EQ(run(remote->waiting_prompts()), 0u);
}

TEST_F(PhoneRequests, APromptNobodyTakesFailsAfterFifteenSecondsAndLeavesNoWaiter) {
    chat(kChat, kOwner);
    // Sent with `control` because `ask` would block for the reply, and that comes only after this
    // thread has moved the clock.
    control({{"op", "send"},
             {"line", json{{"id", "late"},
                           {"method", "chat_submit_prompt"},
                           {"params", {{"sessionId", kChat}, {"prompt", "anyone?"}}}}
                          .dump()}});
    ASSERT_TRUE(events.wait_for(kChatPromptEvent));
    // Waits for the timer to be set. Advancing earlier would not count towards it, and the limit
    // would then end later than the test expects.
    ASSERT_TRUE(wait_until([&] { return timers.sleeper_count() == 1; }));
    timers.advance(milliseconds(14'999));
    // Real time, so that a reply sent too early could still arrive and be seen.
    std::this_thread::sleep_for(milliseconds(100));
    // The two lines were there before the request, roots_update among them; a reply would be the
    // third.
    EXPECT_EQ(received().size(), 2u);  // still waiting
    timers.advance(milliseconds(1));
    EXPECT_EQ(wait_received(R"("id":"late")"),
              R"({"error":{"code":-32000,"message":"The desktop app did not pick up the message. Open Tavro on the )"
              R"(desktop and try again."},"id":"late","jsonrpc":"2.0"})");
    EXPECT_EQ(run(remote->waiting_prompts()), 0u);
    auto const id = events.events_named(kChatPromptEvent)[0].payload_json()["messageId"].get<std::string>();
    // The id is forgotten with the timeout, so a page that answers late is told false.
    EXPECT_FALSE(run(remote->acknowledge_prompt(id, std::nullopt)));
}

TEST_F(PhoneRequests, AWindowReadyRefusesTheWaitingPromptAndForgetsApprovals) {
    chat(kChat, kOwner);
    // Stored first, so that the last check can show the ready signal clearing it.
    must(run(dadod_chat_set_pending_approval(
        State<DadodChatRemote>(remote.get()), kChat,
        ChatPendingApproval{"req-1", "Run shell command", "ls", {{"approve", "Approve", "allow_once"}}})));
    control({{"op", "send"},
             {"line",
              json{{"id", "w"}, {"method", "chat_submit_prompt"}, {"params", {{"sessionId", kChat}, {"prompt", "x"}}}}
                  .dump()}});
    ASSERT_TRUE(events.wait_for(kChatPromptEvent));
    // The one sleeper shows that the prompt has reached its wait, so the ready signal really has
    // something to refuse.
    ASSERT_TRUE(wait_until([&] { return timers.sleeper_count() == 1; }));
    must(run(dadod_chat_window_ready(State<DadodChatRemote>(remote.get()))));
    // The clock was not advanced, so this refusal comes from the window and not from the time
    // limit.
    EXPECT_EQ(wait_received(R"("id":"w")"),
              R"({"error":{"code":-32000,"message":"The desktop app restarted before it took the message."},"id":"w",)"
              R"("jsonrpc":"2.0"})");
    EXPECT_EQ(result("chat_pending_approval", {{"sessionId", kChat}}), json::object());
}

TEST_F(PhoneRequests, ApprovalAnswersAreCheckedAndEveryValidOneIsPassedOn) {
    chat(kChat, kOwner);
    ChatPendingApproval const approval{"req-1",
                                       "Run shell command",
                                       "rm -rf build",
                                       {{"approve", "Approve", "allow_once"}, {"deny", "Deny", "reject_once"}}};
    run(remote->set_pending_approval(kChat, approval));
    EXPECT_EQ(result("chat_pending_approval", {{"sessionId", kChat}}),
              json::parse(R"({"approval":{"description":"rm -rf build","options":[{"kind":"allow_once","name":)"
                          R"("Approve","optionId":"approve"},{"kind":"reject_once","name":"Deny","optionId":"deny"}],)"
                          R"("requestId":"req-1","toolName":"Run shell command"}})"));
    // An answer must name the request now waiting and one of its options. Both wrong answers are
    // stopped before anything reaches the page.
    EXPECT_EQ(refused("chat_respond_to_approval", {{"sessionId", kChat}, {"requestId", "req-0"}, {"optionId", "deny"}}),
              "That approval is no longer waiting.");
    EXPECT_EQ(refused("chat_respond_to_approval", {{"sessionId", kChat}, {"requestId", "req-1"}, {"optionId", "skip"}}),
              "That is not one of the choices offered.");
    EXPECT_TRUE(events.events_named(kChatApprovalResponseEvent).empty());
    json const answer{{"sessionId", kChat}, {"requestId", "req-1"}, {"optionId", "deny"}};
    EXPECT_EQ(result("chat_respond_to_approval", answer), json::parse(R"({"ok":true})"));
    // Answering does not remove the approval, so the same answer is accepted again and sent again,
    // which makes two events. The entry goes when the page sets it to null or reports a new
    // window.
    EXPECT_EQ(result("chat_respond_to_approval", answer), json::parse(R"({"ok":true})"));
    auto const sent = events.events_named(kChatApprovalResponseEvent);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].window, "main");
    EXPECT_EQ(sent[1].payload,
              std::string(R"({"conversationId":")") + kChat + R"(","requestId":"req-1","optionId":"deny"})");
    // No run is registered here, and the cancel still succeeds: what the request does is pass the
    // event on to the page.
    EXPECT_EQ(result("chat_cancel", {{"sessionId", kChat}}), json::parse(R"({"cancelled":true})"));
    EXPECT_EQ(events.events_named(kChatCancelEvent).at(0).payload,
              std::string(R"({"conversationId":")") + kChat + R"("})");
}

TEST_F(PhoneRequests, OnlyTheOwnersTerminalsInsideARootAreListedAndDriven) {
    // The three terminals differ from an allowed one in at most one point: the first qualifies,
    // the second has the right owner but a folder outside the roots, and the third is in the root
    // but belongs to the other profile.
    auto const inside = terminal(kOwner, root / "src");
    auto const beyond = terminal(kOwner, outside);
    auto const foreign = terminal(kOther, root);
    auto listed = result("terminal_list_sessions")["sessions"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["sessionId"], inside.id);
    EXPECT_EQ(listed[0]["cwd"], (root / "src").string());
    // The phone's list does not carry the profile id.
    EXPECT_FALSE(listed[0].contains("profileId"));

    // An id that does not exist gets the same text as a hidden terminal, so the phone cannot learn
    // from the refusal which terminals there are.
    for (auto const& id : {beyond.id, foreign.id, std::string("no-such-terminal")}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(refused("terminal_submit_prompt", {{"sessionId", id}, {"prompt", "hi"}}),
                  "terminal session is not in an advertised root");
        EXPECT_EQ(refused("terminal_pending_approval", {{"sessionId", id}}),
                  "terminal session is not in an advertised root");
        EXPECT_EQ(refused("terminal_transcript_path", {{"sessionId", id}}),
                  "terminal session is not in an advertised root");
        EXPECT_EQ(refused("terminal_respond_to_approval", {{"sessionId", id}, {"requestId", "r"}, {"optionId", "1"}}),
                  "terminal session is not in an advertised root");
    }

    // The owner's terminal: its question, an answer, a prompt.
    json approval;
    // The agent draws its question some time after it was started, so the request is repeated
    // until the question shows. `approval` keeps the last reply, whose request id is needed below.
    ASSERT_TRUE(wait_until([&] {
        approval = result("terminal_pending_approval", {{"sessionId", inside.id}});
        return approval.contains("approval");
    }));
    EXPECT_EQ(approval["approval"]["question"], "Do you want to proceed?");
    // The request id stands for the question on the screen. An id that does not match is refused,
    // so that a late answer cannot land on a different question.
    EXPECT_EQ(refused("terminal_respond_to_approval",
                      {{"sessionId", inside.id}, {"requestId", "terminal-approval-0"}, {"optionId", "1"}}),
              "the approval prompt changed before the answer arrived");
    EXPECT_EQ(result("terminal_respond_to_approval",
                     {{"sessionId", inside.id}, {"requestId", approval["approval"]["requestId"]}, {"optionId", "2"}}),
              json::parse(R"({"ok":true})"));
    // The reply repeats the prompt as cleaned: \r\n has become \n.
    EXPECT_EQ(result("terminal_submit_prompt", {{"sessionId", inside.id}, {"prompt", "go\r\non"}}),
              json::parse(R"({"accepted":true,"prompt":"go\non"})"));
    // The chat prompts' bound, counted in characters, not bytes.
    EXPECT_EQ(refused("terminal_submit_prompt", {{"sessionId", inside.id},
                                                 {"prompt",
                                                  [] {
                                                      // One character over the limit: 32,001 characters,
                                                      // which are 64,002 bytes. That 32,000 characters
                                                      // pass with more bytes than that is checked by the
                                                      // cleaning test at the end.
                                                      std::string text;
                                                      for (int n = 0; n < 32'001; ++n)
                                                          text += "\u00e9";
                                                      return text;
                                                  }()}}),
              "The message is too long to send from a phone (limit 32000 characters).");
    // This terminal was started without a session id, and the answer is an empty object and not an
    // error.
    EXPECT_EQ(result("terminal_transcript_path", {{"sessionId", inside.id}}), json::object());
}

TEST_F(PhoneRequests, ExternalSessionsLeaveOutTerminalsAndOutsideFoldersAndLiftDormantFences) {
    transcript(kSessionA, root / "src");
    transcript(kSessionB, outside);
    // Session C lies in a root, but the terminal started next resumes it, and that alone keeps it
    // off the list. The terminal belongs to the other profile and sits outside the roots, so even
    // one the phone cannot see counts.
    transcript(kSessionC, root);
    (void)terminal(kOther, outside, std::string(kSessionC));
    // Fenced from outside two hours ago: one still listed (kept), one gone from the list (lifted).
    auto const old = kNow - 7'200'000;
    // Both fences are two hours old and thus past the one-hour cutoff. Only their presence in the
    // list tells them apart: session A is still found on disk, dormant-1 is not.
    exec(
        "INSERT INTO dadod_provider_session_lifecycle (provider_session_id, conversation_id, is_archived, "
        "updated_at, is_external) VALUES ('" +
        std::string(kSessionA) + "', NULL, 1, " + std::to_string(old) + ", 1), ('dormant-1', NULL, 1, " +
        std::to_string(old) + ", 1)");
    tavro::test::LogCapture logs;
    // Asking for the list is itself what lifts the dormant fences, so the log and the table are
    // checked after this call.
    auto sessions = result("external_list_sessions")["sessions"];
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions[0]["sessionId"], kSessionA);
    EXPECT_EQ(sessions[0]["title"], std::string("work on ") + kSessionA);
    EXPECT_EQ(logs.lines_containing("[DadodBridge] Lifted archive fence for dormant external session dormant-1").size(),
              1u);
    EXPECT_EQ(count("SELECT is_archived FROM dadod_provider_session_lifecycle WHERE provider_session_id = '" +
                    std::string(kSessionA) + "'"),
              1);
    EXPECT_EQ(count("SELECT is_archived FROM dadod_provider_session_lifecycle WHERE provider_session_id = 'dormant-1'"),
              0);

    // The path is formed from the session's working folder in encoded form, although `transcript`
    // wrote the file under "p".
    EXPECT_EQ(result("external_transcript_path", {{"sessionId", kSessionA}})["path"],
              (home.home() / ".claude/projects" / memory::encode_project_dir(root / "src") /
               (std::string(kSessionA) + ".jsonl"))
                  .string());
    // A session outside the roots and an unknown one get the same empty object.
    EXPECT_EQ(result("external_transcript_path", {{"sessionId", kSessionB}}), json::object());
    EXPECT_EQ(result("external_transcript_path", {{"sessionId", "unknown"}}), json::object());

    // A broken fence table only warns; the list is still answered.
    exec("DROP TABLE dadod_provider_session_lifecycle");
    EXPECT_EQ(result("external_list_sessions")["sessions"].size(), 1u);
    EXPECT_EQ(logs.lines_containing("[DadodBridge] Failed to lift dormant external archive fences:").size(), 1u);
}

TEST(DormantFenceCutoff, IsAnHourBackAndAClockBeforeTheEpochCountsFromIt) {
    EXPECT_EQ(dormant_fence_cutoff(kNow), kNow - 3'600'000);
    EXPECT_EQ(dormant_fence_cutoff(0), -3'600'000);
    // A negative time is raised to 0 before the hour is taken off, so the result is -3,600,000 and
    // not -3,605,000.
    EXPECT_EQ(dormant_fence_cutoff(-5'000), -3'600'000);
}

TEST_F(PhoneRequests, ConversationCreateWantsARootItselfAndStoresTheLinkTheLookupFinds) {
    // A folder inside a root is not enough here: a conversation can be created only in the root
    // itself.
    EXPECT_EQ(refused("conversation_create", {{"conversationId", kAgent},
                                              {"agentType", "claude-code"},
                                              {"cwd", (root / "src").string()},
                                              {"title", "T"},
                                              {"dadodSessionId", "relay-1"}}),
              "cwd is not an advertised root");
    // The root is checked before the relay session id is read.
    EXPECT_EQ(
        refused("conversation_create",
                {{"conversationId", kAgent}, {"agentType", "claude-code"}, {"cwd", outside.string()}, {"title", "T"}}),
        "cwd is not an advertised root");
    // With the root accepted the check goes on to the relay session id, and now its absence is
    // reported.
    EXPECT_EQ(
        refused("conversation_create",
                {{"conversationId", kAgent}, {"agentType", "claude-code"}, {"cwd", root.string()}, {"title", "T"}}),
        "dadodSessionId is required");
    // No other parameter is given, so this also shows that the conversation id is checked before
    // the rest.
    EXPECT_EQ(refused("conversation_create", {{"conversationId", "nope"}}), "conversationId must be a UUID");
    // The trailing slash does not matter on creation; a claim, in contrast, refuses the same
    // spelling.
    EXPECT_EQ(result("conversation_create", {{"conversationId", kAgent},
                                             {"agentType", "claude-code"},
                                             {"cwd", root.string() + "/"},
                                             {"title", "T"},
                                             {"dadodSessionId", "relay-1"}}),
              (json{{"conversationId", kAgent}}));
    // The metadata is compared as stored text, so the link has to be its only member and be
    // written without blanks.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM conversations WHERE agent_metadata = "
                                "'{\"dadod_session_id\":\"relay-1\"}' AND profile_id = '") +
                    kOwner + "' AND id = '" + kAgent + "'"),
              1);
    // The new conversation is found by its own id in the place of a provider session id, together
    // with the link it was created with.
    auto verdict = result("conversation_lookup", {{"providerSessionId", kAgent}, {"dadodSessionId", "relay-1"}});
    EXPECT_EQ(verdict["restorable"], true) << verdict.dump();
    EXPECT_EQ(verdict["conversationId"], kAgent);
    EXPECT_EQ(result("conversation_dadod_session_lookup", {{"conversationId", kAgent}}),
              (json{{"dadodSessionId", "relay-1"}}));
}

TEST_F(PhoneRequests, RestorationVerdictsFollowTheLinkTheArchiveAndTheRoot) {
    agent(kAgent, kOwner, root, "relay-1", root);
    // Nothing is known under this provider id, so there is nothing to retire, and the verdict has
    // no "archived" member.
    EXPECT_EQ(result("conversation_lookup", {{"providerSessionId", "777"}, {"dadodSessionId", "relay-1"}}),
              json::parse(R"({"dadodOrigin":false,"restorable":false,"retire":false})"));
    // Linked to another relay session: unusable, so retired.
    EXPECT_EQ(result("conversation_lookup", {{"providerSessionId", kAgent}, {"dadodSessionId", "relay-x"}}),
              json::parse(R"({"archived":false,"dadodOrigin":true,"restorable":false,"retire":true})"));
    auto const restorable =
        result("conversation_lookup", {{"providerSessionId", kAgent}, {"dadodSessionId", "relay-1"}});
    // The three agent members that have no value come as null and are not left out, and `retire`
    // is the opposite of `restorable` here.
    EXPECT_EQ(restorable, json({{"agentModelId", nullptr},
                                {"agentPermissionMode", nullptr},
                                {"agentSessionId", nullptr},
                                {"agentType", "claude-code"},
                                {"archived", false},
                                {"conversationId", kAgent},
                                {"cwd", root.string()},
                                {"dadodOrigin", true},
                                {"restorable", true},
                                {"retire", false},
                                {"title", std::string("Agent ") + kAgent}}));
    auto const candidates = result("conversation_restore_candidates")["candidates"];
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0]["dadodSessionId"], "relay-1");
    EXPECT_EQ(candidates[0]["cwd"], root.string());

    // The root removed from the list: to be retired, and no longer a candidate.
    settings()->set(roots_key(kOwner), json::array({outside.string()}));
    // The running bridge is not restarted, so the next request has to read the roots from the
    // settings anew.
    must(settings()->save());
    EXPECT_EQ(result("conversation_lookup", {{"providerSessionId", kAgent}, {"dadodSessionId", "relay-1"}}),
              json::parse(R"({"archived":false,"dadodOrigin":true,"restorable":false,"retire":true})"));
    EXPECT_EQ(result("conversation_restore_candidates"), json::parse(R"({"candidates":[]})"));
    // The claim checks the root again for itself, so a candidate the phone got earlier is no
    // longer accepted.
    EXPECT_EQ(refused("conversation_claim", {{"conversationId", kAgent},
                                             {"providerSessionId", kAgent},
                                             {"dadodSessionId", "relay-1"},
                                             {"cwd", root.string()},
                                             {"expectedAgentType", "claude-code"},
                                             {"expectedAgentSessionId", nullptr},
                                             {"expectedAgentPermissionMode", nullptr}}),
              "Dadod restoration root is no longer authorized");

    // Archived: retired, and a claim skips the root and still emits the archive event.
    exec(std::string("UPDATE conversations SET is_archived = 1 WHERE id = '") + kAgent + "'");
    EXPECT_EQ(result("conversation_lookup", {{"providerSessionId", kAgent}, {"dadodSessionId", "relay-1"}}),
              json::parse(R"({"archived":true,"dadodOrigin":true,"restorable":false,"retire":true})"));
    // Counted beforehand, so that the check below sees only the event of this claim.
    auto const archived_events = events.events_named(agent_threads::kConversationArchivedEvent).size();
    // "/anywhere" is neither a root nor the stored folder, yet the claim succeeds: for an archived
    // conversation the answer comes before the folder checks.
    EXPECT_EQ(result("conversation_claim", {{"conversationId", kAgent},
                                            {"providerSessionId", kAgent},
                                            {"dadodSessionId", "relay-1"},
                                            {"cwd", "/anywhere"},
                                            {"expectedAgentType", "claude-code"},
                                            {"expectedAgentSessionId", nullptr},
                                            {"expectedAgentPermissionMode", nullptr}}),
              json::parse(R"({"archived":true})"));
    EXPECT_EQ(events.events_named(agent_threads::kConversationArchivedEvent).size(), archived_events + 1);
}

TEST_F(PhoneRequests, AClaimChecksItsIdsFirstThenTheCandidateThenTheRootByteForByte) {
    agent(kAgent, kOwner, root, "relay-1", root);
    // A claim that would succeed as it stands. Each case overwrites one or two members of a copy,
    // so the error can be traced to them.
    json claim{{"conversationId", kAgent},
               {"providerSessionId", kAgent},
               {"dadodSessionId", "relay-1"},
               {"cwd", root.string()},
               {"expectedAgentType", "claude-code"},
               {"expectedAgentSessionId", nullptr},
               {"expectedAgentPermissionMode", nullptr}};
    struct Case {
        char const* label;
        json change;
        char const* error;
    };
    std::string upper(kAgent);
    // The cast matters: passing a negative char to `toupper` is undefined.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first case also sets the relay session id to null. It still gets the rejection and not a
    // complaint about that parameter, so the two ids are compared before it is read. The slash
    // case names the same folder and is refused all the same, because the text has to match
    // exactly.
    std::vector<Case> const cases{
        {"ids differing in case, before anything else",
         {{"providerSessionId", upper}, {"dadodSessionId", nullptr}},
         "Dadod restoration claim was rejected"},
        {"no expected session id member",
         {{"expectedAgentSessionId", 7}},
         "expectedAgentSessionId must be a non-empty string or null"},
        {"no such link", {{"dadodSessionId", "relay-2"}}, "Dadod restoration claim was rejected"},
        {"a trailing slash", {{"cwd", root.string() + "/"}}, "Dadod restoration root changed before claim"},
        {"another agent type", {{"expectedAgentType", "codex"}}, "Dadod restoration claim was rejected"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        json params = claim;
        // `update` stores a null as a value and does not remove the member.
        params.update(c.change);
        EXPECT_EQ(refused("conversation_claim", params), c.error);
    }
    // A refused claim leaves no lifecycle row behind; the unchanged claim after it writes exactly
    // one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM dadod_provider_session_lifecycle"), 0);
    EXPECT_EQ(result("conversation_claim", claim), json::parse(R"({"archived":false})"));
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM dadod_provider_session_lifecycle WHERE conversation_id = '") +
                    kAgent + "'"),
              1);
}

TEST_F(PhoneRequests, AnotherProfilesConversationsAreAbsentToLookupsAndRefusedToWrites) {
    // Both agents use the same root and are linked, so the profile is the only thing that
    // separates them.
    agent(kOtherAgent, kOther, root, "relay-9", root);
    agent(kAgent, kOwner, root, "relay-1", root);
    // Packs two counts into one number: lifecycle rows as units and archived conversations as
    // tens. One new row gives 1 more and one archived conversation 10 more, so with fewer than ten
    // rows neither change can hide the other.
    auto const before = count("SELECT COUNT(*) FROM dadod_provider_session_lifecycle") +
                        10 * count("SELECT COUNT(*) FROM conversations WHERE is_archived = 1");
    std::string const not_owners = "conversation does not belong to the profile that owns remote access";

    // Lookups answer as if the id did not exist, while the writes further down are refused with a
    // text.
    EXPECT_EQ(result("conversation_owner_lookup", {{"providerSessionId", kOtherAgent}}), json::object());
    // An agent session id made of blanks counts as absent and does not spoil the match on the
    // provider id.
    EXPECT_EQ(result("conversation_owner_lookup", {{"providerSessionId", kAgent}, {"agentSessionId", "   "}}),
              (json{{"conversationId", kAgent}}));
    EXPECT_EQ(result("conversation_dadod_session_lookup", {{"conversationId", kOtherAgent}}), json::object());
    // The verdict is the same as for an id nobody has, although the link given here is the right
    // one.
    EXPECT_EQ(result("conversation_lookup", {{"providerSessionId", kOtherAgent}, {"dadodSessionId", "relay-9"}}),
              json::parse(R"({"dadodOrigin":false,"restorable":false,"retire":false})"));
    auto const candidates = result("conversation_restore_candidates")["candidates"];
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0]["conversationId"], kAgent);

    EXPECT_EQ(refused("conversation_archive", {{"conversationId", kOtherAgent}, {"providerSessionId", kOtherAgent}}),
              not_owners);
    EXPECT_EQ(refused("provider_session_archive", {{"providerSessionId", kOtherAgent}}), not_owners);
    EXPECT_EQ(refused("provider_session_archive_lookup", {{"providerSessionId", kOtherAgent}}), not_owners);
    EXPECT_EQ(refused("conversation_claim", {{"conversationId", kOtherAgent},
                                             {"providerSessionId", kOtherAgent},
                                             {"dadodSessionId", "relay-9"},
                                             {"cwd", root.string()},
                                             {"expectedAgentType", "claude-code"},
                                             {"expectedAgentSessionId", nullptr},
                                             {"expectedAgentPermissionMode", nullptr}}),
              not_owners);
    EXPECT_EQ(refused("conversation_migrate_dadod_session", {{"conversationId", kOtherAgent},
                                                             {"expectedDadodSessionId", "relay-9"},
                                                             {"replacementDadodSessionId", "relay-10"}}),
              not_owners);
    // The id is already taken by the other profile's conversation. The request must not overwrite
    // that row, which the title and link check below confirms.
    EXPECT_EQ(refused("conversation_create", {{"conversationId", kOtherAgent},
                                              {"agentType", "claude-code"},
                                              {"cwd", root.string()},
                                              {"title", "Taken"},
                                              {"dadodSessionId", "relay-9"}}),
              not_owners);
    EXPECT_EQ(refused("conversation_delete", {{"conversationId", kOtherAgent}}), not_owners);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dadod_provider_session_lifecycle") +
                  10 * count("SELECT COUNT(*) FROM conversations WHERE is_archived = 1"),
              before);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM conversations WHERE title = 'Agent ") + kOtherAgent +
                    "' AND agent_metadata = '{\"dadod_session_id\":\"relay-9\"}'"),
              1);

    // The owner's own: archived, and its provider session fenced, each with the event.
    EXPECT_EQ(result("conversation_archive", {{"conversationId", kAgent}, {"providerSessionId", kAgent}}),
              json::parse(R"({"archived":true})"));
    // `external` is given as a text, not as a boolean, so it is ignored: the session is archived
    // and its row says it is not external.
    EXPECT_EQ(result("provider_session_archive", {{"providerSessionId", "12345"}, {"external", "true"}}),
              json::parse(R"({"archived":true})"));
    EXPECT_EQ(count("SELECT is_external FROM dadod_provider_session_lifecycle WHERE provider_session_id = '12345'"), 0);
    EXPECT_EQ(result("provider_session_archive_lookup", {{"providerSessionId", "12345"}}),
              json::parse(R"({"archived":true})"));
    // This matches none of the three forms named in the text, so it is refused before any lookup.
    EXPECT_EQ(refused("provider_session_archive_lookup", {{"providerSessionId", "conv_ref_ABC"}}),
              "providerSessionId must be a UUID, a numeric cloud conversation ID or a Vorn conversation reference");
    // The conversation is archived by now, and the migration is rejected even though the expected
    // link is its current one.
    EXPECT_EQ(refused("conversation_migrate_dadod_session", {{"conversationId", kAgent},
                                                             {"expectedDadodSessionId", "relay-1"},
                                                             {"replacementDadodSessionId", "relay-2"}}),
              "Dadod relay migration was rejected");
}

TEST_F(PhoneRequests, DeletionTakesOnlyWhatThePhoneCanSee) {
    // Each of the three ways to be visible gets a conversation: a link, a folder inside a root,
    // and a shared chat. The third agent has neither a link nor a folder in a root.
    agent(kAgent, kOwner, root, "relay-1", root);
    agent("eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee", kOwner, root / "src");  // inside a root, no link
    agent("ffffffff-ffff-4fff-8fff-ffffffffffff", kOwner, outside);       // neither
    chat(kChat, kOwner);
    chat(kOtherChat, kOwner);
    std::string const hidden = "conversation is not available to paired devices";
    EXPECT_EQ(refused("conversation_delete", {{"conversationId", "ffffffff-ffff-4fff-8fff-ffffffffffff"}}), hidden);
    must(set_chats_shared(app, kOwner, false));
    EXPECT_EQ(refused("conversation_delete", {{"conversationId", kOtherChat}}), hidden);
    // Three agents and two chats: the refusals above have deleted nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 5);
    // An id that does not exist gets its own text, because no owner can be found for it.
    EXPECT_EQ(refused("conversation_delete", {{"conversationId", "99999999-9999-4999-8999-999999999999"}}),
              "Conversation has no owning profile");

    // Sharing is still off at this point, but it governs only chats, so the agents' conversations
    // can be deleted.
    EXPECT_EQ(result("conversation_delete", {{"conversationId", kAgent}}), json::parse(R"({"deleted":true})"));
    EXPECT_EQ(result("conversation_delete", {{"conversationId", "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee"}}),
              json::parse(R"({"deleted":true})"));
    must(set_chats_shared(app, kOwner, true));
    EXPECT_EQ(result("conversation_delete", {{"conversationId", kChat}}), json::parse(R"({"deleted":true})"));
    // Five less the three deleted: the hidden agent and the chat that was refused while sharing
    // was off remain.
    EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 2);
}

TEST_F(PhoneRequests, ThePagesThreeCommandsReportAcknowledgeAndReset) {
    chat(kChat, kOwner);
    CommandDispatcher dispatcher(command_table(), app);
    HeadlessCaller caller(dispatcher);
    // The approval lacks members, so the command does not run and the error names the argument,
    // the command and the first missing field.
    auto const bad = caller.call("dadod_chat_set_pending_approval",
                                 json{{"conversationId", kChat}, {"approval", {{"requestId", "r"}}}});
    EXPECT_FALSE(bad.resolved());
    EXPECT_EQ(bad.value(),
              "invalid args `approval` for command `dadod_chat_set_pending_approval`: missing field `toolName`");
    // The unknown member "extra" is accepted and ignored.
    json const approval{{"requestId", "r1"},
                        {"toolName", "Write a file"},
                        {"description", "/p/a"},
                        {"options", {{{"optionId", "approve_once"}, {"name", "Approve once"}, {"kind", "allow_once"}}}},
                        {"extra", 1}};
    auto const set =
        caller.call("dadod_chat_set_pending_approval", json{{"conversationId", kChat}, {"approval", approval}});
    ASSERT_TRUE(set.resolved()) << set.json;
    EXPECT_EQ(set.json, "null");
    EXPECT_EQ(result("chat_pending_approval", {{"sessionId", kChat}})["approval"]["requestId"], "r1");
    // Absent counts as null: the entry goes.
    ASSERT_TRUE(caller.call("dadod_chat_set_pending_approval", json{{"conversationId", kChat}}).resolved());
    EXPECT_EQ(result("chat_pending_approval", {{"sessionId", kChat}}), json::object());
    // No prompt waits under this id, which gives false and not an error.
    EXPECT_EQ(caller.call("dadod_chat_acknowledge_prompt", json{{"messageId", "m"}, {"error", nullptr}}).json, "false");
    EXPECT_EQ(caller.call("dadod_chat_window_ready", json::object()).json, "null");
}

// ---- The pieces on their own ----

class AccessChecks : public BridgeFixture {
protected:
    // Writes the owner along with the list, because the roots are stored under the owner's profile
    // id.
    void roots(std::vector<std::string> const& list) {
        settings()->set(std::string(kOwnerKey), kOwner);
        settings()->set(roots_key(kOwner), json(list));
        must(settings()->save());
    }
    fs::path base = home.root() / "home/ana";
};

TEST_F(AccessChecks, RootsAreResolvedOnBothSidesAndComparedByComponent) {
    fs::create_directories(base / "proj/src");
    fs::create_directories(base / "project");
    fs::create_directories(home.root() / "data/proj/x");
    fs::create_directories(home.root() / "elsewhere");
    // One link is itself a root and leads to a folder elsewhere; the other lies inside a root and
    // leads out of it. The first must open its target, the second must not.
    fs::create_directory_symlink(home.root() / "data/proj", base / "link");
    fs::create_directory_symlink(home.root() / "elsewhere", base / "proj/out");
    // "gone" is listed but does not exist on disk.
    roots({(base / "proj").string(), (base / "link").string(), (base / "gone").string()});
    struct Case {
        fs::path path;
        bool root;
        bool within;
    };
    // The columns are the path, whether it is a root itself, and whether it lies within one; a
    // root counts as within itself. Both sides are resolved before comparing, so links, ".." and a
    // trailing slash have no effect of their own.
    std::vector<Case> const cases{
        {base / "proj", true, true},
        {base / "proj/", true, true},
        {base / "proj/src", false, true},
        {base / "project", false, false},
        {base / "proj/out", false, false},                // a link inside a root pointing outside
        {base / "proj/src/../../project", false, false},  // ".." leaving the root
        {base / "proj/../proj/src", false, true},         // ".." ending inside it
        {home.root() / "data/proj/x", false, true},       // inside the linked root's target
        {home.root() / "data/proj", true, true},
        {base / "link/", true, true},
        {base / "gone", false, false},  // a root that vanished authorizes nothing
        {base / "gone/x", false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(is_advertised_root(app, c.path), c.root);
        EXPECT_EQ(is_within_advertised_root(app, c.path), c.within);
    }
    // Not cached: the root removed from disk stops counting at once.
    fs::remove_all(base / "proj");
    // The first root no longer resolves. It must drop out without opening its sibling, and the
    // linked root keeps working, as the last check shows.
    EXPECT_FALSE(is_within_advertised_root(app, base / "project"));
    EXPECT_FALSE(is_advertised_root(app, base / "proj"));
    EXPECT_TRUE(is_within_advertised_root(app, home.root() / "data/proj/x"));
}

TEST_F(AccessChecks, TheRestorationRootIsOneAdvertisedFolderForBothPathsInWireForm) {
    fs::create_directories(base / "p/a/sub");
    roots({(base / "p/a").string()});
    // The two paths differ by a slash but name the same folder, and the result comes without it.
    EXPECT_EQ(canonical_dadod_restoration_root(app, base / "p/a", base / "p/a/"), (base / "p/a").string());
    // The working folder lies inside the root, but the two paths are not the same folder, so there
    // is no result.
    EXPECT_EQ(canonical_dadod_restoration_root(app, base / "p/a/sub", base / "p/a"), std::nullopt);
    // Here the paths agree, but the folder is only inside a root and not one itself.
    EXPECT_EQ(canonical_dadod_restoration_root(app, base / "p/a/sub", base / "p/a/sub"), std::nullopt);
    // The decomposed form on disk comes out composed.
    auto const decomposed = base / "p/cafe\xcc\x81";
    fs::create_directories(decomposed);
    roots({decomposed.string()});
    // The folder's name holds "e" followed by the combining accent U+0301; the result holds the
    // single character U+00E9, so both spellings look the same to the phone.
    EXPECT_EQ(canonical_dadod_restoration_root(app, decomposed, decomposed), (base / "p/caf\xc3\xa9").string());
}

TEST(WireForm, DropsTheVerbatimPrefixAndComposes) {
    // For a network path the prefix gives way to the two leading backslashes; for a drive path it
    // simply goes.
    EXPECT_EQ(canonical_path_for_wire(R"(\\?\UNC\server\share\dir)"),
              std::optional<std::string>(R"(\\server\share\dir)"));
    EXPECT_EQ(canonical_path_for_wire(R"(\\?\C:\Users\ana)"), std::optional<std::string>(R"(C:\Users\ana)"));
    // The prefix alone leaves an empty text, while the same characters without the last backslash
    // are not the prefix and stay as they are.
    EXPECT_EQ(canonical_path_for_wire(R"(\\?\)"), std::optional<std::string>(""));
    EXPECT_EQ(canonical_path_for_wire(R"(\\?)"), std::optional<std::string>(R"(\\?)"));
    EXPECT_EQ(canonical_path_for_wire("/p/e\xcc\x81"), std::optional<std::string>("/p/\xc3\xa9"));
    // 0xff cannot occur in UTF-8, so there is no result; the byte is not replaced.
    EXPECT_EQ(canonical_path_for_wire("/p/\xff"), std::nullopt);
}

TEST(RemotePromptCleaning, DropsControlsTrimsAndCountsScalars) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
        char const* error;
    };
    std::string const limit(32'000, 'x');
    std::string const wide = std::string(31'999, 'x') + "\xc3\xa9";  // 32,000 scalars, 32,001 bytes
    // The third row trims the em space in front and drops the controls U+0085, DEL and ESC, which
    // leaves "hi"; a tab inside the text stays. The limit is applied after trimming, so 32,000
    // characters between blanks still pass.
    std::vector<Case> const cases{
        {"a\r\nb", "a\nb", nullptr},
        {" \t\r\n \r", std::nullopt, "The message is empty."},
        {"\xe2\x80\x83hi\xc2\x85\x7f\x1b", "hi", nullptr},
        {"tab\there", "tab\there", nullptr},
        {limit, limit, nullptr},
        {"  " + limit + "\n", limit, nullptr},
        {wide, wide, nullptr},
        {limit + "y", std::nullopt, "The message is too long to send from a phone (limit 32000 characters)."},
    };
    for (auto const& c : cases) {
        // Only the first 16 bytes go into the trace, because some prompts are 32,000 characters
        // long.
        SCOPED_TRACE(c.in.substr(0, 16));
        auto got = sanitize_prompt(c.in);
        if (c.out) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, *c.out);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace tavro::phone_bridge::bridge_test
