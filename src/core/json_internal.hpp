#pragma once
// Private to the JSON files (json.cpp, json_reader.cpp): the parser over core's Document and the
// UTF-8 and position helpers they share. Not for use elsewhere.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_parser.hpp"
#include "core/result.hpp"

namespace tavro::json_internal {

// Fills a nlohmann::json; a repeated key keeps the later value and is noted in the Document.
struct DocumentBuilder {
    using Value = nlohmann::json;
    using String = std::string;

    void null(Value& out);
    void boolean(Value& out, bool value);
    void unsigned_number(Value& out, std::uint64_t value);
    void signed_number(Value& out, std::int64_t value);
    void floating(Value& out, double value);
    String& string(Value& out);
    void array(Value& out);
    Value& element(Value& array);
    void object(Value& out);
    Value& member(Value& object, String const& key);

    std::vector<Document::DuplicateKey>* duplicates = nullptr;
};

struct DocumentBuilderHolder {
    DocumentBuilder builder;
};

class JsonParser : private DocumentBuilderHolder, public BasicJsonParser<DocumentBuilder> {
public:
    enum class Trailing { Fail, Defer };

    JsonParser(std::string_view text, Document& document);

    // Fills the document's root. With Trailing::Defer a trailing-characters fault goes to `deferred`.
    Result<void> parse_document(Trailing trailing, std::optional<Error>* deferred);

private:
    Document& m_document;
};

}  // namespace tavro::json_internal
