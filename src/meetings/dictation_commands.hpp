#pragma once
// The page's dictation clean-up and selection rewrite: one prompt each, one completion as the
// active profile, the model's answer back unchanged. No database, no events.
#include <string>
#include <vector>

#include "meetings/completion.hpp"
#include "meetings/meeting_handlers.hpp"

namespace tavro::meetings {

Command<std::string> cleanup_dictation_text(AppHandle& app, std::string text, std::string model,
                                            std::vector<std::string> vocabulary);
Command<std::string> transform_selection(AppHandle& app, std::string selection, std::string instruction,
                                         std::string model, std::vector<std::string> vocabulary);

// The same over a given completer.
Command<std::string> cleanup_dictation_text_with(Completer& completer, AppHandle& app, std::string text,
                                                 std::string model, std::vector<std::string> vocabulary);
Command<std::string> transform_selection_with(Completer& completer, AppHandle& app, std::string selection,
                                              std::string instruction, std::string model,
                                              std::vector<std::string> vocabulary);

}  // namespace tavro::meetings
