// The cloud run's wire records on arbitrary text: a reply or snapshot is read only from well-formed
// JSON, every refusal of a text says where (line and column), and an events list read from an
// accepted snapshot reads whole, or is refused with the text the first failing event gets read
// alone (the list's own text when it is not a list).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "workers/cloud_run_records.hpp"

namespace {

bool has_position(std::string_view message) { return message.find(" at line ") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    bool const well_formed = tavro::parse_strict(text).has_value();

    auto const reply = tavro::cloud_agent_worker::read_run_creation_reply(text);
    if (reply) FUZZ_CHECK(well_formed, text);
    if (!reply) FUZZ_CHECK(has_position(reply.error().message) || reply.error().message == "trailing characters", text);

    auto const snapshot = tavro::cloud_agent_worker::read_stream_snapshot(text);
    if (!snapshot) {
        FUZZ_CHECK(has_position(snapshot.error().message) || snapshot.error().message == "trailing characters", text);
        return 0;
    }
    FUZZ_CHECK(well_formed, text);
    auto const& events = snapshot->data.output_events;
    if (!events || events->is_null()) return 0;
    auto const list = tavro::cloud_agent_worker::read_output_events(*events);
    if (list) {
        FUZZ_CHECK(events->is_array() && list->size() == events->size(), text);
        return 0;
    }
    if (!events->is_array()) return 0;
    for (auto const& event : *events) {
        auto const alone = tavro::read_value<tavro::cloud_agent_worker::CloudRunOutputEventEnvelope>(event);
        if (alone) continue;
        FUZZ_CHECK(list.error().message == alone.error().message, list.error().message + " / " + alone.error().message);
        return 0;
    }
    FUZZ_CHECK(false, "a list of readable events was refused: " + list.error().message);
    return 0;
}
