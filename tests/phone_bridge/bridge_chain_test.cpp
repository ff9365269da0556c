// The whole chain on loopback: the supervisor runs the real bridge script, which links to the relay
// stand-in; a phone stand-in pairs from the payload the pairing wait hands out and asks the desktop.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "database/connection.hpp"
#include "phone_bridge/bridge_settings.hpp"
#include "phone_bridge/pairing_credential.hpp"
#include "phone_bridge/supervisor_fixture.hpp"
#include "terminals/phone_bridge_hooks.hpp"
#include "terminals/terminal_buffers.hpp"
#include "terminals/terminal_grid.hpp"

namespace tavro::phone_bridge::bridge_test {
namespace {

// The tests run the node binary from the checkout's embedded runtime, so they do not depend on one
// being installed on the PATH.
fs::path node() { return source_checkout_dir() / "Resources/embedded-runtime/linux-x64/node/bin/node"; }

// Everything a child writes to standard output, until it ends.
std::string read_all(Process& process) {
    // Blocks until the child closes its output. A read error ends the loop just as end of output
    // does, and whatever was read so far is returned.
    std::string out;
    std::array<char, 4096> buffer{};
    for (;;) {
        auto read = process.read_stdout(buffer);
        if (!read || *read == 0) return out;
        out.append(buffer.data(), *read);
    }
}

std::unique_ptr<Process> start_node(std::vector<std::string> args) {
    SpawnOptions options;
    options.program = node().string();
    options.args = std::move(args);
    options.environment = Environment::current();
    options.standard_output = Stdio::pipe();
    return must(Process::spawn(std::move(options)));
}

class BridgeChain : public BridgeFixture {
protected:
    BridgeChain() {
        for (auto const* file : {"dadod-bridge.mjs", "dadod-frames.mjs"})
            fs::copy_file(source_checkout_dir() / "Resources/embedded-runtime/provider-runtime" / file,
                          home.root() / "R/embedded-runtime/linux-x64/provider-runtime" / file,
                          fs::copy_options::overwrite_existing);
        relay = start_node({(source_checkout_dir() / "tests/support/fake_dadod_relay.mjs").string()});
        std::string line;
        std::array<char, 256> buffer{};
        // One read may bring just part of the line, so pieces are joined until a newline shows up.
        // The loop also stops if the relay ends early, rather than waiting for a line that cannot
        // come.
        while (line.find('\n') == std::string::npos) {
            auto read = relay->read_stdout(buffer);
            if (!read || *read == 0) break;
            line.append(buffer.data(), *read);
        }
        auto announced = json::parse(line.substr(0, line.find('\n')), nullptr, false);
        relay_url = "http://127.0.0.1:" + std::to_string(announced.value("port", 0)) + "/api";
    }

    // The phone stand-in pairs from `payload`, asks each of `asked` in turn and ends: its replies.
    std::vector<json> ask_from_phone(std::string const& payload, std::vector<std::string> const& asked) {
        // The phone script takes the relay address, then the payload, then one argument for each
        // question.
        std::vector<std::string> args{(source_checkout_dir() / "tests/support/fake_dadod_phone.mjs").string(),
                                      relay_url, payload};
        args.insert(args.end(), asked.begin(), asked.end());
        auto phone = start_node(std::move(args));
        auto const out = read_all(*phone);
        std::vector<json> replies;
        std::size_t at = 0;
        // Each reply is one line of JSON. For "{}\n{}\n" the newlines are found at 2 and 5, giving
        // two replies, and the search from 6 ends the loop. Text after the last newline is not
        // parsed.
        for (std::size_t feed; (feed = out.find('\n', at)) != std::string::npos; at = feed + 1)
            replies.push_back(json::parse(out.substr(at, feed - at)));
        // A wrong count is reported with the raw output. The resize then fills missing replies
        // with JSON null, so a caller's index for any question it asked stays inside the vector.
        EXPECT_EQ(replies.size(), asked.size()) << out;
        replies.resize(asked.size());
        return replies;
    }
    // The owner's bridge running with `root` advertised, and a fresh pairing payload.
    std::string running_with_root(fs::path const& root) {
        // The owner and the roots are saved before the manager is made and started, so the bridge
        // comes up with them in place. The roots are a JSON array of path strings under a key made
        // from the owner's id.
        settings()->set(std::string(kOwnerKey), kOwner);
        settings()->set(roots_key(kOwner), json::array({root.string()}));
        must(settings()->save());
        make();
        must(run(manager->start(app)));
        // This has to be EXPECT, since GoogleTest's ASSERT macros return without a value and do
        // not compile in a function that returns a string.
        EXPECT_TRUE(wait_until([&] { return manager->status().state == DadodBridgeState::Running; }));
        return must(run(manager->wait_for_pairing_payload()));
    }

    // Held by the fixture because relay_url points at this process's port for the whole test.
    std::unique_ptr<Process> relay;
};

// "method=JSON": what the phone stand-in asks with those parameters.
std::string ask(std::string const& method, json const& params) { return method + "=" + params.dump(); }

TEST_F(BridgeChain, APhonePairsFromTheHandedOutPayloadAndOnlyPhoneMethodsReachTheDesktop) {
    make();
    must(run(manager->start(app)));
    ASSERT_TRUE(wait_until([&] { return manager->status().state == DadodBridgeState::Running; }));

    // The identity the script made went into the credential store through its request.
    auto credential = must(load_pairing_credential(app));
    ASSERT_TRUE(credential.has_value());
    auto const identity = json::parse(*credential);
    EXPECT_TRUE(identity.at("machineId").is_string());

    auto const payload = must(run(manager->wait_for_pairing_payload()));
    // The payload must name the same machine as the stored identity, or the phone would be pairing
    // with an identity the desktop does not hold.
    EXPECT_EQ(json::parse(payload).at("machineId"), identity.at("machineId"));

    auto phone = start_node({(source_checkout_dir() / "tests/support/fake_dadod_phone.mjs").string(), relay_url,
                             payload, "identity_store", "chat_list_sessions"});
    auto const out = read_all(*phone);
    std::vector<json> replies;
    std::size_t at = 0;
    for (std::size_t feed; (feed = out.find('\n', at)) != std::string::npos; at = feed + 1)
        replies.push_back(json::parse(out.substr(at, feed - at)));
    // Fatal on a wrong count, because the lines below index both replies.
    ASSERT_EQ(replies.size(), 2u) << out;
    // In JSON-RPC this code means the method was not found. identity_store is turned away even for
    // a paired phone, while chat_list_sessions from the same phone gets a result.
    EXPECT_EQ(replies[0]["error"]["code"], -32601);
    // The desktop's own answer: the owner shares no chat yet.
    EXPECT_EQ(replies[1]["result"], json({{"sessions", json::array()}})) << replies[1].dump();
}

// Requests the script lets through are still the desktop's to refuse: a folder outside the advertised
// roots, in its ".." and its link form, and a chat the owner does not share, each with the desktop's text.
TEST_F(BridgeChain, APairedPhoneIsRefusedByTheDesktopOutsideTheRootsAndForAnUnsharedChat) {
    auto const root = home.root() / "work/proj";
    // The name is chosen so that "work/project" starts with the text "work/proj". A check that
    // compared path strings by prefix alone would take this folder to be inside the root.
    auto const outside = home.root() / "work/project";
    fs::create_directories(root);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root / "out");
    settings()->set(std::string(kOwnerKey), kOwner);
    settings()->set(roots_key(kOwner), json::array({root.string()}));
    must(settings()->save());
    make();
    must(run(manager->start(app)));
    ASSERT_TRUE(wait_until([&] { return manager->status().state == DadodBridgeState::Running; }));
    auto const payload = must(run(manager->wait_for_pairing_payload()));

    // Both requests use the same conversation id, which causes no clash because each is expected
    // to be refused on its folder.
    auto const create = [](fs::path const& cwd) {
        return "conversation_create=" + json{{"conversationId", "cccccccc-cccc-4ccc-8ccc-cccccccccccc"},
                                             {"agentType", "claude-code"},
                                             {"cwd", cwd.string()},
                                             {"title", "T"}}
                                            .dump();
    };
    // The first path is written as work/proj/../project and the second goes through the link
    // work/proj/out. Both lead to work/project, which is not advertised.
    auto phone = start_node({(source_checkout_dir() / "tests/support/fake_dadod_phone.mjs").string(), relay_url,
                             payload, create(root / ".." / "project"), create(root / "out"),
                             "chat_messages=" + json{{"sessionId", "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"}}.dump()});
    auto const out = read_all(*phone);
    std::vector<json> replies;
    std::size_t at = 0;
    for (std::size_t feed; (feed = out.find('\n', at)) != std::string::npos; at = feed + 1)
        replies.push_back(json::parse(out.substr(at, feed - at)));
    ASSERT_EQ(replies.size(), 3u) << out;
    EXPECT_EQ(replies[0]["error"]["message"], "cwd is not an advertised root") << replies[0].dump();
    EXPECT_EQ(replies[1]["error"]["message"], "cwd is not an advertised root") << replies[1].dump();
    EXPECT_EQ(replies[2]["error"]["message"], "chat is not shared with paired devices") << replies[2].dump();
}

// A shared chat of the owner, read from the phone: the list, then its messages, whole and after a time.
TEST_F(BridgeChain, APairedPhoneReadsTheOwnersSharedChat) {
    constexpr char const* kChat = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
    // The vector extension loads once per process, from the resource folder of the first connection.
    fs::create_directory_symlink(source_checkout_dir() / "Resources/sqlite-vec", home.root() / "R/sqlite-vec");
    database::DbOpenOptions options;
    options.path = must(database::get_db_path(paths.data_dir()));
    std::shared_ptr<database::DbPool> pool = must(database::DbPool::open(options));
    // The pool is registered before the bridge starts, so the desktop answers the phone from the
    // rows inserted here.
    must(states.put(pool));
    // Rows go in parent first: the conversation names the profile, and the messages name the
    // conversation. TRY leaves the lambda at the first failed insert, so the test does not go on
    // with half its data.
    must(pool->with_connection([&](database::Db& db) -> Result<void> {
        TRY(
            db.execute("INSERT INTO profiles (id, account_user_id, email, display_name, org_id, org_name, state, "
                       "created_at, last_active_at) VALUES (?1, 'u1', 'a@example.com', 'A', 'o1', 'O', 'ready', 1, 1)",
                       std::string(kOwner)));
        TRY(
            db.execute("INSERT INTO conversations (id, profile_id, title, created_at, updated_at) VALUES "
                       "(?1, ?2, 'Release notes', 1, 10)",
                       std::string(kChat), std::string(kOwner)));
        TRY(
            db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES "
                       "('m1', ?1, 'user', 'Draft the notes', 100), ('m2', ?1, 'assistant', 'Here they are', 200)",
                       std::string(kChat)));
        return {};
    }));
    auto const payload = running_with_root(home.root());

    // The messages are stamped 100 and 200, so an afterTimestamp of 150 falls between them and
    // must bring back m2 alone.
    auto const replies =
        ask_from_phone(payload, {"chat_list_sessions", ask("chat_messages", {{"sessionId", kChat}}),
                                 ask("chat_messages", {{"sessionId", kChat}, {"afterTimestamp", 150}})});
    // Comparing parsed JSON makes the order of the keys irrelevant. The nulls matter, though: the
    // conversation row sets no model or provider, and the reply must still carry both keys.
    EXPECT_EQ(replies[0]["result"], json::parse(std::string(R"({"sessions":[{"busy":false,"selectedModel":null,)"
                                                            R"("selectedProvider":null,"sessionId":")") +
                                                kChat + R"(","title":"Release notes"}]})"))
        << replies[0].dump();
    EXPECT_EQ(replies[1]["result"],
              json::parse(R"({"messages":[{"id":"m1","role":"user","text":"Draft the notes","timestamp":100},)"
                          R"({"id":"m2","role":"assistant","text":"Here they are","timestamp":200}]})"))
        << replies[1].dump();
    EXPECT_EQ(replies[2]["result"],
              json::parse(R"({"messages":[{"id":"m2","role":"assistant","text":"Here they are","timestamp":200}]})"))
        << replies[2].dump();
}

// Through the whole chain: a root reached through a link is the root; a path that is the root in
// writing but leaves it once resolved is not; another profile's chat takes no prompt; and a pipe named
// like a transcript neither holds up the session list nor appears in it.
TEST_F(BridgeChain, TheDesktopResolvesPathsChecksTheChatsOwnerAndSkipsAPipeTranscript) {
    constexpr char const* kOthersChat = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
    fs::create_directory_symlink(source_checkout_dir() / "Resources/sqlite-vec", home.root() / "R/sqlite-vec");
    database::DbOpenOptions options;
    options.path = must(database::get_db_path(paths.data_dir()));
    std::shared_ptr<database::DbPool> pool = must(database::DbPool::open(options));
    must(states.put(pool));
    must(pool->with_connection([&](database::Db& db) -> Result<void> {
        // The profile id also serves as account id and as the start of the email address, so the
        // two profiles differ in all three columns.
        for (auto const* profile : {kOwner, kOther})
            TRY(db.execute(
                "INSERT INTO profiles (id, account_user_id, email, display_name, org_id, org_name, state, "
                "created_at, last_active_at) VALUES (?1, ?1, ?1 || '@example.com', 'A', 'o1', 'O', 'ready', 1, 1)",
                std::string(profile)));
        TRY(
            db.execute("INSERT INTO conversations (id, profile_id, title, created_at, updated_at) VALUES "
                       "(?1, ?2, 'Theirs', 1, 10)",
                       std::string(kOthersChat), std::string(kOther)));
        return {};
    }));
    auto const root = home.root() / "work/proj";
    auto const elsewhere = home.root() / "work/elsewhere";
    fs::create_directories(root);
    fs::create_directories(elsewhere / "deep");
    // The alias points at the root itself, so a conversation created there must be accepted
    // although its path text differs from the advertised one.
    fs::create_directory_symlink(root, home.root() / "work/alias");
    // Makes root/sub/.. ambiguous. Dropping the ".." as text gives the root, but following the
    // link first leads to work/elsewhere/deep and then up to work/elsewhere, outside the root.
    fs::create_directory_symlink(elsewhere / "deep", root / "sub");
    auto const projects = home.home() / ".claude/projects/-w";
    fs::create_directories(projects);
    // The temporary stream closes at the end of the statement, so the line is written out before
    // the bridge is started.
    std::ofstream(projects / "aaaaaaaa-0000-4000-8000-000000000000.jsonl")
        << json{{"cwd", root.string()}}.dump() << "\n";
    auto const fifo = projects / "bbbbbbbb-0000-4000-8000-000000000000.jsonl";
    // Opening a pipe for reading normally blocks until some process opens it for writing, and
    // nobody does here. A desktop that simply opened each .jsonl file would hang on this one.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto const payload = running_with_root(root);

    // The relay session id is cut from the conversation id: "cccccccc-cccc-..." gives
    // "relay-cccc".
    auto const create = [](std::string const& id, fs::path const& cwd) {
        return ask("conversation_create", {{"conversationId", id},
                                           {"agentType", "claude-code"},
                                           {"cwd", cwd.string()},
                                           {"title", "T"},
                                           {"dadodSessionId", "relay-" + id.substr(0, 4)}});
    };
    // Asking blocks until the phone process ends, so it runs on its own thread and leaves this one
    // free to notice a stall.
    auto answered = std::async(std::launch::async, [&] {
        return ask_from_phone(payload, {create("cccccccc-cccc-4ccc-8ccc-cccccccccccc", home.root() / "work/alias"),
                                        create("eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee", root / "sub" / ".."),
                                        ask("chat_submit_prompt", {{"sessionId", kOthersChat}, {"prompt", "hi"}}),
                                        "external_list_sessions"});
    });
    // A non-blocking open for writing succeeds if a reader is holding the pipe and fails
    // otherwise, hence the check on the descriptor. Closing it gives that reader end of file, so
    // get() below can return. ADD_FAILURE does not stop the test, so the replies are still
    // collected.
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        int const writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // releases a stuck reader
        if (writer >= 0) ::close(writer);
        ADD_FAILURE() << "the desktop waited on the pipe";
    }
    auto const replies = answered.get();
    // The outer parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(replies[0]["result"], (json{{"conversationId", "cccccccc-cccc-4ccc-8ccc-cccccccccccc"}}))
        << replies[0].dump();
    EXPECT_EQ(replies[1]["error"]["message"], "cwd is not an advertised root") << replies[1].dump();
    EXPECT_EQ(replies[2]["error"]["message"], "chat is not shared with paired devices") << replies[2].dump();
    auto const sessions = replies[3]["result"]["sessions"];
    // One session means that the plain transcript was listed and the pipe was left out.
    ASSERT_EQ(sessions.size(), 1u) << replies[3].dump();
    EXPECT_EQ(sessions[0]["sessionId"], "aaaaaaaa-0000-4000-8000-000000000000");
}

// No relay address stored (and none built in): the real script is told none, says why, and the relay
// stand-in hears nothing from it.
TEST_F(BridgeChain, WithoutARelayAddressTheBridgeIsDegradedWithItsReasonAndContactsNoRelay) {
    // The address is kept before it is cleared, because the relay is asked at the end what it has
    // seen. Clearing has to come before make() for the bridge to start without one.
    auto const stand_in = relay_url;
    relay_url.clear();
    make();
    must(run(manager->start(app)));
    ASSERT_TRUE(wait_until([&] { return manager->status().state == DadodBridgeState::Degraded; }));
    EXPECT_EQ(to_json(manager->status()).dump(),
              R"({"state":"degraded","detail":"no relay address set","pairedDevices":0})");
    // With -e, process.argv[1] is the first argument after the code. The address swaps its "/api"
    // ending for "/control/seen", and the body is written without a newline so it can be compared
    // whole.
    auto asking = start_node({"-e", "fetch(process.argv[1]).then((r) => r.text()).then((t) => process.stdout.write(t))",
                              stand_in.substr(0, stand_in.rfind("/api")) + "/control/seen"});
    EXPECT_EQ(read_all(*asking), R"({"seen":[]})");
}

// The owner's agent terminal, driven from the phone: listed, its question read and answered, a prompt
// typed into the agent, which reports the bytes it was sent.
TEST_F(BridgeChain, APairedPhoneDrivesTheOwnersAgentTerminal) {
    auto const root = home.root() / "work/proj";
    auto const bin = home.root() / "bin";
    fs::create_directories(root);
    fs::create_directories(bin);
    // Raw mode stops the terminal from echoing input or turning Enter's \r into \n. The agent
    // prints all bytes received so far after each read, so "2" followed by "go" ends in one line
    // starting got:32676f, however the input was split. The backslashes reach Python untouched
    // because this is a C++ raw string.
    std::ofstream(bin / "agent.py") << R"(import os, sys, tty
tty.setraw(0)
os.write(1, b"Do you want to proceed?\r\n\xe2\x9d\xaf 1. Yes\r\n  2. No\r\n")
data = b""
while True:
    data += os.read(0, 1024)
    os.write(1, b"got:" + data.hex().encode() + b"\r\n")
)";
    std::ofstream(bin / "claude") << "#!/bin/sh\nexec python3 \"$(dirname \"$0\")/agent.py\"\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    std::optional<std::string> const saved_path =
        getenv("PATH") ? std::optional<std::string>(getenv("PATH")) : std::nullopt;
    setenv("PATH", (bin.string() + ":" + saved_path.value_or("/usr/bin:/bin")).c_str(), 1);
    auto terminal_state = std::make_shared<terminals::TerminalState>(events, home.root() / "term");
    must(states.put(terminal_state));
    auto const agent = must(terminal_state->spawn_buffer(
        {.profile_id = kOwner, .cwd = root.string(), .cli_kind = terminals::TerminalCliKind::Claude}));
    // Restored right after the spawn, so the node processes started later do not inherit the
    // changed PATH.
    if (saved_path) setenv("PATH", saved_path->c_str(), 1);
    std::optional<terminals::TerminalApproval> question;
    // Waits until the agent's question has been recognised on screen, and keeps it for its request
    // id. The assertion also guards the question-> uses further down.
    ASSERT_TRUE(wait_until([&] {
        question = terminals::dadod_terminal_pending_approval(*terminal_state, agent.id);
        return question.has_value();
    }));
    // Reads the grid afresh on each call, one text line per row, so it can be polled while the
    // agent is still writing. Without a snapshot the text is empty.
    auto const screen = [&] {
        std::string text;
        if (auto shown = terminal_state->snapshot(kOwner, agent.id))
            for (auto const& line : terminals::rendered_grid_lines(shown->second))
                text += line + "\n";
        return text;
    };
    auto const payload = running_with_root(root);

    // The approval is answered with the request id read on the desktop side, so the phone and the
    // desktop must agree on it. The answer comes before the prompt, and the agent's bytes are
    // expected in that order.
    auto const replies =
        ask_from_phone(payload, {"terminal_list_sessions", ask("terminal_pending_approval", {{"sessionId", agent.id}}),
                                 ask("terminal_respond_to_approval",
                                     {{"sessionId", agent.id}, {"requestId", question->request_id}, {"optionId", "2"}}),
                                 ask("terminal_submit_prompt", {{"sessionId", agent.id}, {"prompt", "go\r\non"}})});
    auto const listed = replies[0]["result"]["sessions"];
    ASSERT_EQ(listed.size(), 1u) << replies[0].dump();
    EXPECT_EQ(listed[0]["sessionId"], agent.id);
    EXPECT_EQ(listed[0]["cwd"], root.string());
    EXPECT_EQ(replies[1]["result"]["approval"]["question"], "Do you want to proceed?") << replies[1].dump();
    EXPECT_EQ(replies[1]["result"]["approval"]["requestId"], question->request_id);
    EXPECT_EQ(replies[2]["result"], json::parse(R"({"ok":true})")) << replies[2].dump();
    // The prompt went out as "go\r\non" and comes back as "go\non": the line ending is reduced to
    // \n, so no stray \r can act as an early Enter.
    EXPECT_EQ(replies[3]["result"], json::parse(R"({"accepted":true,"prompt":"go\non"})")) << replies[3].dump();
    // The agent got the option's number ("2"), then the cleaned prompt and its Enter ("go\non\r").
    EXPECT_TRUE(wait_until([&] { return screen().find("got:32676f0a6f6e0d") != std::string::npos; })) << screen();
    // The agent loops for as long as it can read, so it has to be ended here.
    terminal_state->kill_all();
}

}  // namespace
}  // namespace tavro::phone_bridge::bridge_test
