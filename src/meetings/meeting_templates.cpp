/*
 * Serves a fixed compile-time table of meeting templates as a read-only view and turns one
 * template into a JSON object. The view points at static storage, so callers may keep it for the
 * life of the program.
 */
#include "meetings/meeting_templates.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace tavro::meetings {

namespace {

constexpr std::array<MeetingTemplate, 5> kTemplates{{
    {"sales_call", "Sales Call",
     "Summarize qualification, pain, stakeholders, objections, decision process, and next steps."},
    {"discovery", "Discovery",
     "Capture goals, constraints, current workflow, urgency, budget signals, and unanswered questions."},
    {"one_on_one", "1:1", "Capture wins, blockers, feedback, decisions, commitments, and follow-up dates."},
    {"user_interview", "User Interview",
     "Capture jobs-to-be-done, quotes, workflow details, pain points, workarounds, and product opportunities."},
    {"stand_up", "Stand-up", "Capture yesterday, today, blockers, owners, and commitments."},
}};

}  // namespace

std::span<MeetingTemplate const> meeting_templates() { return kTemplates; }

// nlohmann finds this by argument-dependent lookup when a template is converted to ordered_json;
// the keys are written in insertion order: id, name, prompt.
void to_json(nlohmann::ordered_json& out, MeetingTemplate const& meeting_template) {
    out = nlohmann::ordered_json::object();
    out["id"] = meeting_template.id;
    out["name"] = meeting_template.name;
    out["prompt"] = meeting_template.prompt;
}

}  // namespace tavro::meetings
