#pragma once
// Display names of well-known model ids, for the model's identity line in the system prompt.
#include <string>
#include <string_view>

namespace tavro::chat_model_worker {

// An exact, case-sensitive lookup; an id the table does not know comes back unchanged.
std::string model_display_name(std::string_view model_id);

}  // namespace tavro::chat_model_worker
