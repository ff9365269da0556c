// The phone bridge's request parser on arbitrary lines. Every line gives either a request of one of
// the known methods, with the id and params as the line has them, or one complete error reply of
// the table's codes and texts, members sorted, whose id is null unless the line was an object.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "phone_bridge/supervisor_requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace tavro::phone_bridge;
    auto const line = tavro::fuzz::bytes(data, size);
    auto parsed = parse_supervisor_line(line);
    auto document = tavro::parse_strict(line);
    bool const object = document && document->root().is_object();
    if (auto const* request = std::get_if<SupervisorRequest>(&parsed)) {
        FUZZ_CHECK(object, line);
        auto const& value = document->root();
        FUZZ_CHECK(std::ranges::find(kSupervisorMethods, request->method) != kSupervisorMethods.end(), request->method);
        FUZZ_CHECK(value.at("method") == request->method, line);
        FUZZ_CHECK(*request->id == value.value("id", nlohmann::json(nullptr)), line);
        FUZZ_CHECK(*request->params == value.value("params", nlohmann::json::object()), line);
        return 0;
    }
    auto const& reply = std::get<nlohmann::json>(parsed);
    auto const text = reply.dump();
    FUZZ_CHECK(text.starts_with(R"({"error":{"code":)"), text);
    FUZZ_CHECK(reply.size() == 3 && reply.at("jsonrpc") == "2.0", text);
    auto const code = reply.at("error").at("code").get<int>();
    auto const& message = reply.at("error").at("message").get_ref<std::string const&>();
    if (!document)
        FUZZ_CHECK(code == -32700 && message == "parse error", text);
    else if (!object)
        FUZZ_CHECK(code == -32600 && message == "invalid supervisor request", text);
    else if (!document->root().contains("method") || !document->root().at("method").is_string())
        FUZZ_CHECK(code == -32600 && message == "method is required", text);
    else
        FUZZ_CHECK(code == -32601 && message == "unknown supervisor method", text);
    if (!object)
        FUZZ_CHECK(reply.at("id").is_null(), text);
    else
        FUZZ_CHECK(reply.at("id") == document->root().value("id", nlohmann::json(nullptr)), text);
    return 0;
}
