// The whole chain on loopback: the supervisor runs the real bridge script, which links to the relay
// stand-in; a phone stand-in pairs from the payload the pairing wait hands out and asks the desktop.
#include <array>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "phone_bridge/bridge_settings.hpp"
#include "phone_bridge/pairing_credential.hpp"
#include "phone_bridge/supervisor_fixture.hpp"

namespace tavro::phone_bridge::bridge_test {
namespace {

fs::path node() { return source_checkout_dir() / "Resources/embedded-runtime/linux-x64/node/bin/node"; }

// Everything a child writes to standard output, until it ends.
std::string read_all(Process& process) {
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
        while (line.find('\n') == std::string::npos) {
            auto read = relay->read_stdout(buffer);
            if (!read || *read == 0) break;
            line.append(buffer.data(), *read);
        }
        auto announced = json::parse(line.substr(0, line.find('\n')), nullptr, false);
        relay_url = "http://127.0.0.1:" + std::to_string(announced.value("port", 0)) + "/api";
    }

    std::unique_ptr<Process> relay;
};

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
    EXPECT_EQ(json::parse(payload).at("machineId"), identity.at("machineId"));

    auto phone = start_node({(source_checkout_dir() / "tests/support/fake_dadod_phone.mjs").string(), relay_url,
                             payload, "identity_store", "chat_list_sessions"});
    auto const out = read_all(*phone);
    std::vector<json> replies;
    std::size_t at = 0;
    for (std::size_t feed; (feed = out.find('\n', at)) != std::string::npos; at = feed + 1)
        replies.push_back(json::parse(out.substr(at, feed - at)));
    ASSERT_EQ(replies.size(), 2u) << out;
    EXPECT_EQ(replies[0]["error"]["code"], -32601);
    // The desktop's own answer: the owner shares no chat yet.
    EXPECT_EQ(replies[1]["result"], json({{"sessions", json::array()}})) << replies[1].dump();
}

// Requests the script lets through are still the desktop's to refuse: a folder outside the advertised
// roots, in its ".." and its link form, and a chat the owner does not share, each with the desktop's text.
TEST_F(BridgeChain, APairedPhoneIsRefusedByTheDesktopOutsideTheRootsAndForAnUnsharedChat) {
    auto const root = home.root() / "work/proj";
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

    auto const create = [](fs::path const& cwd) {
        return "conversation_create=" + json{{"conversationId", "cccccccc-cccc-4ccc-8ccc-cccccccccccc"},
                                             {"agentType", "claude-code"},
                                             {"cwd", cwd.string()},
                                             {"title", "T"}}
                                            .dump();
    };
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

}  // namespace
}  // namespace tavro::phone_bridge::bridge_test
