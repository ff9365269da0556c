#pragma once
// The prompts of the dictation clean-up and the selection rewrite. Pure.
#include <string>
#include <string_view>
#include <vector>

namespace tavro::meetings {

std::string build_cleanup_prompt(std::string_view text, std::vector<std::string> const& vocabulary);
std::string build_transform_prompt(std::string_view selection, std::string_view instruction,
                                   std::vector<std::string> const& vocabulary);

}  // namespace tavro::meetings
