// The setup and check runner with the real /bin/sh and short limits: exit codes, the order and
// the cut of the tail, the deadline killing the whole group, a background child that keeps the
// pipes open, a missing root, a signal, the PATH given, and the default script's choice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runs/setup_runner.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The processes whose group is `group`, read from /proc (zombies left out).
std::vector<int> group_members(int group) {
    std::vector<int> members;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto const close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        int pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z') members.push_back(std::stoi(name));
    }
    return members;
}

// The group's members once the kernel has finished the kill: a process killed a moment ago can
// have closed its pipes (which is what the run waits for) and not be a zombie yet.
std::vector<int> group_members_after_kill(int group) {
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto members = group_members(group);
    while (!members.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        members = group_members(group);
    }
    return members;
}

int first_line_number(std::string const& text) { return std::stoi(text.substr(0, text.find('\n'))); }

class SetupRunner : public testing::Test {
protected:
    ::tavro::test::TempAppData home;
    fs::path root = home.root();
    SetupResult run(std::string const& command, std::chrono::milliseconds limit = 10s,
                    std::optional<std::string> const& path = std::nullopt,
                    std::chrono::milliseconds drain = kPipeDrainLimit) {
        return run_setup_script(root, command, path, limit, drain);
    }
};

TEST_F(SetupRunner, ExitCodesAndTheTailInStreamOrder) {
    struct Case {
        std::string command;
        std::int32_t exit_code;
        std::string tail;
    };
    std::vector<Case> const cases = {
        {"true", 0, ""},
        {"exit 3", 3, ""},
        {"echo a; echo b >&2", 0, "a\nb\n"},
        // Standard output first whatever the timing.
        {"echo b >&2; sleep 0.05; echo a", 0, "a\nb\n"},
        // Standard input is empty: a command reading it ends at once.
        {"cat; echo read", 0, "read\n"},
        {"kill -9 $$", -1, ""},
    };
    for (auto const& c : cases) {
        auto const result = run(c.command);
        EXPECT_EQ(result.command, c.command);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.command;
        EXPECT_EQ(result.output_tail, c.tail) << c.command;
        EXPECT_LT(result.duration_ms, 5000u) << c.command;
    }
}

TEST_F(SetupRunner, TheTailIsTheLastTwoThousandBytesWithACutCharacterReplacedBytewise) {
    // 2999 x, a three-byte euro sign at bytes 2999..3001, 1998 y: 5000 bytes, the tail starts
    // inside the euro sign.
    auto const result =
        run("printf '%2999s' | tr ' ' x; printf '\\342\\202\\254'; printf '%1998s' | tr ' ' y; echo tail >&2");
    ASSERT_EQ(result.exit_code, 0);
    // With stderr's five bytes the cut moves by five: two y fewer, still inside nothing.
    EXPECT_EQ(result.output_tail, std::string(1995, 'y') + "tail\n");
    auto const cut = run("printf '%2999s' | tr ' ' x; printf '\\342\\202\\254'; printf '%1998s' | tr ' ' y");
    EXPECT_EQ(cut.output_tail, "\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(1998, 'y'));
}

TEST_F(SetupRunner, TheDeadlineKillsTheWholeGroup) {
    auto const result = run("echo $$; sleep 100 & sleep 100 & sleep 100", 1s);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_TRUE(result.output_tail.ends_with("\nsetup timed out after 1000 ms")) << result.output_tail;
    EXPECT_GE(result.duration_ms, 1000u);
    EXPECT_LT(result.duration_ms, 5000u);
    EXPECT_EQ(group_members_after_kill(first_line_number(result.output_tail)), std::vector<int>{});
}

TEST_F(SetupRunner, ABackgroundChildHoldingThePipesIsCutOffAfterTheDrain) {
    auto const started = std::chrono::steady_clock::now();
    auto const result = run("echo $$; sleep 100 & echo done", 60s, std::nullopt, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.output_tail.ends_with("\ndone\n")) << result.output_tail;
    EXPECT_EQ(group_members_after_kill(first_line_number(result.output_tail)), std::vector<int>{});
}

TEST_F(SetupRunner, WhatTheCommandLeftInItsGroupDoesNotOutliveTheRun) {
    auto const result = run("echo $$; sleep 100 >/dev/null 2>&1 &");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_LT(result.duration_ms, 2000u);
    EXPECT_EQ(group_members_after_kill(first_line_number(result.output_tail)), std::vector<int>{});
}

// The run's stop (a cancel, the exit) ends the whole group at once, long before its limit.
TEST_F(SetupRunner, AStopKillsTheWholeGroupAtOnce) {
    auto const stop = std::make_shared<SetupStop>();
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop->stop();
    });
    auto const result =
        run_setup_script(root, "echo $$; sleep 100 & sleep 100", std::nullopt, 60s, kPipeDrainLimit, stop);
    stopper.join();
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_TRUE(result.output_tail.ends_with(kSetupStoppedNote)) << result.output_tail;
    EXPECT_LT(result.duration_ms, 3000u);
    EXPECT_EQ(group_members_after_kill(first_line_number(result.output_tail)), std::vector<int>{});

    // A stop given out after the exit's stop_all is stopped already: nothing runs.
    RunSetupStops stops;
    auto const before = stops.for_run("r1");
    stops.stop_run("r1");
    EXPECT_TRUE(before->stopped());
    EXPECT_FALSE(stops.for_run("r1")->stopped());
    stops.stop_all();
    EXPECT_TRUE(stops.for_run("r2")->stopped());
}

// The command reads /dev/null, not the watchdog's pipe, and does not see its descriptor.
TEST_F(SetupRunner, TheCommandReadsNothingAndHoldsNoWatchdogDescriptor) {
    auto const result = run("cat; ls /proc/self/fd | tr '\\n' ' '");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output_tail, "0 1 2 3 ") << result.output_tail;
}

TEST_F(SetupRunner, AMissingRootFailsAtOnce) {
    root = home.root() / "gone";
    auto const result = run("true");
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_NE(result.output_tail.find("No such file or directory"), std::string::npos) << result.output_tail;
    EXPECT_LT(result.duration_ms, 1000u);
}

TEST_F(SetupRunner, ThePathGivenReplacesOnlyPath) {
    ::setenv("TAVRO_RUNNER_PROBE", "kept", 1);
    auto const replaced =
        run("printf '%s %s' \"$PATH\" \"$TAVRO_RUNNER_PROBE\"", 10s, std::string("/opt/none:/usr/bin:/bin"));
    EXPECT_EQ(replaced.output_tail, "/opt/none:/usr/bin:/bin kept");
    auto const inherited = run("printf '%s' \"$PATH\"");
    EXPECT_EQ(inherited.output_tail, std::string(::getenv("PATH")));
    ::unsetenv("TAVRO_RUNNER_PROBE");
}

TEST_F(SetupRunner, TheDefaultScriptPrefersPackageJsonAndLooksOnlyAtTheRoot) {
    auto const touch = [](fs::path const& file) { std::ofstream(file) << "{}"; };
    EXPECT_EQ(default_setup_script(root), std::nullopt);
    fs::create_directories(root / "sub");
    touch(root / "sub" / "package.json");
    EXPECT_EQ(default_setup_script(root), std::nullopt);
    touch(root / "Cargo.toml");
    EXPECT_EQ(default_setup_script(root), "cargo fetch");
    // A folder of that name is not the file.
    fs::create_directories(root / "package.json");
    EXPECT_EQ(default_setup_script(root), "cargo fetch");
    fs::remove(root / "package.json");
    // A link to a file counts.
    fs::create_symlink(root / "sub" / "package.json", root / "package.json");
    EXPECT_EQ(default_setup_script(root), "pnpm install --prefer-offline");
}

}  // namespace
}  // namespace tavro::runs::test
