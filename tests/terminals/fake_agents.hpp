#pragma once
// Agent terminals for tests: a private HOME, stand-in "claude" and "codex" programs first on the
// terminal PATH, and a TerminalState remembering its agents under the temporary folder.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"
#include "terminals/terminal_buffers.hpp"

namespace tavro::terminals::test_support {

class FakeAgentsTest : public testing::Test {
protected:
    tavro::test::TempAppData data;
    std::filesystem::path bin = data.root() / "bin";
    std::filesystem::path data_dir = data.root() / "data";
    std::optional<std::string> saved_path = getenv("PATH") ? std::optional<std::string>(getenv("PATH")) : std::nullopt;
    tavro::test::RecordingEmitter events;
    std::optional<TerminalState> state;

    void SetUp() override {
        std::filesystem::create_directories(bin);
        setenv("PATH", (bin.string() + ":" + saved_path.value_or("/usr/bin:/bin")).c_str(), 1);
        state.emplace(events, data_dir);
    }

    void TearDown() override {
        state->kill_all();
        state.reset();
        if (saved_path) setenv("PATH", saved_path->c_str(), 1);
    }

    void install_agent(std::string const& name, std::string const& script) {
        std::ofstream(bin / name) << "#!/bin/sh\n" << script;
        std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    }

    std::string screen_text(std::string const& buffer_id) {
        auto info = state->find_any(buffer_id);
        if (!info) return "<gone>";
        auto snapshot = state->snapshot(info->profile_id, buffer_id);
        if (!snapshot) return "<" + snapshot.error().message + ">";
        std::string text;
        for (auto const& line : rendered_grid_lines(snapshot->second)) {
            text += line + "\n";
        }
        return text;
    }

    // Waits for diffs until the screen shows `needle` (each wait is bounded by the emitter).
    bool wait_for_screen(std::string const& buffer_id, std::string_view needle) {
        for (std::size_t count = 1; count < 1000; ++count) {
            if (screen_text(buffer_id).find(needle) != std::string::npos) return true;
            if (!events.wait_for(std::string(kGridDiffEvent), count)) return false;
        }
        return false;
    }
};

}  // namespace tavro::terminals::test_support
