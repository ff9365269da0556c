// The runtime's CLI install with a package whose install scripts and program leave a marker: a
// package that does not match its pin is refused before anything of it is unpacked, and the
// matching one is installed from its lock with no script of it run.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "agents/runtime_fixture.hpp"
#include "core/process.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::agents {
namespace {

using nlohmann::json;

TEST(CliInstall, RefusesATamperedPackageAndRunsNoScriptOfAPinnedOne) {
    test::TempAppData data;
    SpawnOptions options;
    options.program = test_support::test_node_binary().string();
    options.args = {(test_support::repo_root() / "tests/agents/cli-install-driver.mjs").string(), data.root().string(),
                    test_support::real_runtime_script().parent_path().string()};
    options.environment = Environment::current();
    options.environment.set("HOME", data.root().string());
    auto const output = test::must(run_and_capture(std::move(options)));
    ASSERT_EQ(output.status.code(), 0) << output.stdout_text << output.stderr_text;
    auto const found = json::parse(output.stdout_text.substr(0, output.stdout_text.find('\n')), nullptr, false);
    ASSERT_FALSE(found.is_discarded()) << output.stdout_text;

    EXPECT_NE(found["tampered"]["error"].get<std::string>().find("Installing tavro-marker-cli@1.0.0 refused: the "
                                                                 "package's integrity is sha512-"),
              std::string::npos)
        << found.dump(1);
    EXPECT_EQ(found["afterTampered"]["ran"], json::array());
    EXPECT_EQ(found["afterTampered"]["unpacked"], false);
    EXPECT_EQ(found["afterTampered"]["left"], json::array());

    EXPECT_EQ(found["pinned"]["result"]["installed"], true) << found.dump(1);
    EXPECT_EQ(found["afterPinned"]["installed"], true);
    EXPECT_EQ(found["afterPinned"]["ran"], json::array());
    EXPECT_EQ(found["afterPinned"]["left"], json::array({"bin", "marker"}));
}

}  // namespace
}  // namespace tavro::agents
