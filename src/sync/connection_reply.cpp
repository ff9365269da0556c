/*
 * Turns the vendor's JSON text into a Secret through two nested JsonRead specialisations, the
 * outer one reading the "data" member by way of the inner one, and reports a failed read as one
 * InvalidInput error with the reader's message.
 */
#include "sync/connection_reply.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavro {

namespace sync {
namespace {

struct ConnectionStringData {
    std::string connection_string;
};
struct DataEnvelope {
    ConnectionStringData data;
};

}  // namespace
}  // namespace sync

// A specialisation must be declared in the namespace of its template, so sync is closed above and
// reopened below. This one comes before the envelope's, which reads its "data" member through it.
template <>
struct JsonRead<sync::ConnectionStringData> {
    static Result<sync::ConnectionStringData> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct ConnectionStringData");
        sync::ConnectionStringData data{.connection_string = object.required<std::string>("connection_string")};
        return object.finish(std::move(data));
    }
};

template <>
struct JsonRead<sync::DataEnvelope> {
    static Result<sync::DataEnvelope> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct DataEnvelope");
        sync::DataEnvelope envelope{.data = object.required<sync::ConnectionStringData>("data")};
        return object.finish(std::move(envelope));
    }
};

namespace sync {

Result<Secret> parse_connection_string_reply(std::string_view body) {
    auto read = read_text<DataEnvelope>(body);
    if (!read) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("connection string response parse failed: {}", read.error().message));
    }
    return Secret::take(read->data.connection_string);
}

}  // namespace sync
}  // namespace tavro
