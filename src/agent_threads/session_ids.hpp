#pragma once
// The spellings of a relay session's local id, without the relay links' database queries.
#include <string_view>

namespace tavro::agent_threads {

// A numeric cloud conversation id (1-20 ASCII digits), a Vorn reference ("conv_ref_" + 32 lower-case
// hex digits) or any UUID spelling. No trimming: surrounding white space fails.
bool is_dadod_local_session_id(std::string_view text);

}  // namespace tavro::agent_threads
