#include "shell/media_grant.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tavro::shell {
namespace {

struct MediaCase {
    // Becomes part of the GoogleTest name, so it must be unique in the table and keep to letters,
    // digits and underscores.
    std::string_view label;
    MediaRequest request;
    bool granted;
};

class MediaGrantTest : public testing::TestWithParam<MediaCase> {};

TEST_P(MediaGrantTest, GrantsOnlyTheOwnPagesMicrophone) {
    EXPECT_EQ(grant_media_request(GetParam().request), GetParam().granted);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MediaGrantTest,
    testing::Values(MediaCase{"page_microphone", {"tavro-app://localhost/index.html", true, false, false}, true},
                    MediaCase{"bare_origin", {"tavro-app://localhost", true, false, false}, true},
                    MediaCase{"origin_with_query", {"tavro-app://localhost?x=1", true, false, false}, true},
                    MediaCase{"camera", {"tavro-app://localhost/", false, true, false}, false},
                    MediaCase{"microphone_and_camera", {"tavro-app://localhost/", true, true, false}, false},
                    MediaCase{"screen", {"tavro-app://localhost/", false, false, true}, false},
                    MediaCase{"screen_with_audio", {"tavro-app://localhost/", true, false, true}, false},
                    MediaCase{"nothing_asked", {"tavro-app://localhost/", false, false, false}, false},
                    MediaCase{"lookalike_host", {"tavro-app://localhost.evil/", true, false, false}, false},
                    MediaCase{"lookalike_port", {"tavro-app://localhost:8080/", true, false, false}, false},
                    MediaCase{"loopback_frame", {"http://127.0.0.1:8080/", true, false, false}, false},
                    MediaCase{"asset_scheme", {"asset://localhost/x", true, false, false}, false},
                    MediaCase{"no_page", {"", true, false, false}, false}),
    [](auto const& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavro::shell
