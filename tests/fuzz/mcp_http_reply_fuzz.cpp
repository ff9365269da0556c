// A streamable-HTTP MCP reply's body and what is read from the response. The first byte picks the
// body's kind (bit 0: event stream) and the request's id (bits 1-2); the second the size of the
// pieces the body arrives in; the rest is the body. Whole, in those pieces and byte by byte, the
// reader gives the same outcome, and that outcome is the one worked out here: the first message
// (or batch member) that is an object without "method" whose id is the request's unsigned integer,
// from the body as one JSON text or from the first event carrying one. A response's result is its
// "result" unless it has an error; the settlement facts in the result's "_meta" are taken exactly
// when well-formed; an origin check is symmetric and takes a URL as its own origin exactly when it
// parses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/sse.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "fuzz_check.hpp"
#include "gateway/gateway_url.hpp"
#include "mcp/http_reply.hpp"
#include "mcp/http_settlement.hpp"

namespace {

using tavro::mcp::HttpReplyKind;

bool is_ours(nlohmann::json const& item, std::uint64_t id) {
    if (!item.is_object() || item.contains("method") || !item.contains("id")) return false;
    auto const& got = item["id"];
    return got.is_number_unsigned() && got.dump() == std::to_string(id);
}

std::optional<nlohmann::json> ours_in(std::string_view text, std::uint64_t id) {
    if (tavro::unicode::trim(text).empty()) return std::nullopt;
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded()) return std::nullopt;
    if (is_ours(message, id)) return message;
    if (message.is_array()) {
        for (auto const& item : message)
            if (is_ours(item, id)) return item;
    }
    return std::nullopt;
}

std::string expected_outcome(HttpReplyKind kind, std::uint64_t id, std::string_view body) {
    if (kind == HttpReplyKind::Json) {
        if (nlohmann::json::parse(body, nullptr, false).is_discarded()) return "E:the reply to 'm' is not JSON";
        auto found = ours_in(body, id);
        return found ? "R:" + found->dump() : "E:the reply to 'm' carries no response for it";
    }
    // The events as the SSE reader gives them read whole (fuzzed on its own: cuts change nothing).
    tavro::sse::EventReader events;
    auto all = events.feed(body);
    if (auto last = events.finish()) all.push_back(std::move(*last));
    for (auto const& event : all) {
        if (auto found = ours_in(event.data, id)) return "R:" + found->dump();
    }
    return "E:the event stream ended before the response to 'm'";
}

std::string outcome(tavro::Result<nlohmann::json> const& read) {
    return read ? "R:" + read->dump() : "E:" + read.error().message;
}

std::string read_in_pieces(HttpReplyKind kind, std::uint64_t id, std::string_view body, std::size_t piece) {
    tavro::mcp::HttpReplyReader reader(kind, id, "m");
    for (std::size_t at = 0; at < body.size(); at += piece) {
        if (auto read = reader.feed(body.substr(at, piece))) return outcome(*read);
    }
    return outcome(reader.finish());
}

void check_meta(nlohmann::json const& result) {
    nlohmann::json const* meta = result.is_object() && result.contains("_meta") ? &result["_meta"] : nullptr;
    auto member = [&](char const* name) -> nlohmann::json const* {
        if (meta == nullptr || !meta->is_object() || !meta->contains(name) || !(*meta)[name].is_object())
            return nullptr;
        return &(*meta)[name];
    };
    auto receipt = tavro::mcp::settlement_receipt_from_meta(meta);
    auto const* given = member("tavro/settlementReceipt");
    bool const has_id = given != nullptr && given->contains("receiptId") && (*given)["receiptId"].is_string();
    FUZZ_CHECK(!receipt || has_id, result.dump());
    if (has_id) {
        auto canonical = tavro::canonical_uuid((*given)["receiptId"].get<std::string>());
        FUZZ_CHECK(receipt.has_value() == canonical.has_value(), result.dump());
        if (receipt) {
            FUZZ_CHECK(*receipt == *canonical && receipt->size() == 36, *receipt);
            FUZZ_CHECK(tavro::canonical_uuid(*receipt).value_or("") == *receipt, *receipt);
        }
    }
    auto charge = tavro::mcp::settled_gateway_charge_from_meta(meta);
    auto const* settled = member("tavro/settledCharge");
    if (settled == nullptr) {
        FUZZ_CHECK(!charge, result.dump());
        return;
    }
    auto micros = settled->contains("micros") ? (*settled)["micros"] : nlohmann::json();
    auto asset = settled->contains("asset") ? (*settled)["asset"] : nlohmann::json();
    bool const amount = micros.is_number_unsigned() || (micros.is_number_integer() && micros.dump()[0] != '-');
    bool const named = asset.is_string() && !tavro::unicode::trim(asset.get<std::string>()).empty();
    FUZZ_CHECK(charge.has_value() == (amount && named), result.dump());
    if (charge) {
        FUZZ_CHECK(std::to_string(charge->micros) == micros.dump(), result.dump());
        FUZZ_CHECK(charge->asset == tavro::unicode::trim(asset.get<std::string>()), result.dump());
    }
}

void check_origins(nlohmann::json const& result) {
    if (!result.is_object() || !result.contains("url") || !result["url"].is_string()) return;
    auto const url = result["url"].get<std::string>();
    auto const base = result.contains("base") && result["base"].is_string() ? result["base"].get<std::string>() : url;
    FUZZ_CHECK(tavro::mcp::is_settlement_origin(url, base) == tavro::mcp::is_settlement_origin(base, url),
               url + " / " + base);
    FUZZ_CHECK(tavro::mcp::is_settlement_origin(url, url) == tavro::gateway_http::ParsedUrl::parse(url).has_value(),
               url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 2 || size > 16384) return 0;
    auto const kind = (data[0] & 1) != 0 ? HttpReplyKind::EventStream : HttpReplyKind::Json;
    std::uint64_t const id = (data[0] >> 1) & 3;
    std::size_t const piece = 1 + data[1] % 32;
    auto const body = tavro::fuzz::bytes(data + 2, size - 2);

    auto const expected = expected_outcome(kind, id, body);
    for (std::size_t cut : {body.size() + 1, piece, std::size_t{1}}) {
        auto const got = read_in_pieces(kind, id, body, cut);
        FUZZ_CHECK(got == expected, got + " / expected " + expected + " / pieces of " + std::to_string(cut));
    }
    if (!expected.starts_with("R:")) return 0;

    auto const response = nlohmann::json::parse(expected.substr(2));
    auto const result = tavro::mcp::result_of(response);
    auto const& error = response.contains("error") ? response["error"] : nlohmann::json();
    if (!error.is_null()) {
        FUZZ_CHECK(!result && result.error().message.starts_with("MCP error "), response.dump());
        if (error.is_object() && error.contains("message") && error["message"].is_string())
            FUZZ_CHECK(result.error().message.ends_with(": " + error["message"].get<std::string>()), response.dump());
        return 0;
    }
    if (!response.contains("result") || response["result"].is_null()) {
        FUZZ_CHECK(!result && result.error().message == "No result in response", response.dump());
        return 0;
    }
    FUZZ_CHECK(result && *result == response["result"], response.dump());
    check_meta(*result);
    check_origins(*result);
    return 0;
}
