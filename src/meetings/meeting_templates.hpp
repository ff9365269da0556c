#pragma once
// The built-in meeting templates: constant data compiled into the program. A template's prompt is
// the notes focus the page hands to notes generation.
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavro::meetings {

struct MeetingTemplate {
    std::string_view id;
    std::string_view name;
    std::string_view prompt;
};

// The five templates, always in the same order.
std::span<MeetingTemplate const> meeting_templates();

void to_json(nlohmann::ordered_json& out, MeetingTemplate const& meeting_template);

}  // namespace tavro::meetings
