// Source outlines (`search/source_outline.cpp`, tree-sitter with the pinned grammars) of any text,
// under a name the first byte picks. A name of another language is refused with its text; else the
// items are in source order, each inside the text's lines, of a kind its language has, with a valid
// UTF-8 name and a signature that is its first line trimmed; for a text without syntax errors, a
// line comment put first moves every item one line down and changes nothing else; the same call
// gives the same outline.
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "search/source_outline.hpp"

extern "C" TSLanguage const* tree_sitter_typescript();
extern "C" TSLanguage const* tree_sitter_tsx();

namespace {

// Whether the grammar reads the text without an error node (error recovery may choose differently
// once a comment is put in front, so only a clean text must give the same items).
bool parses_cleanly(TSLanguage const* grammar, std::string_view source) {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, grammar);
    TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
    bool const clean = tree != nullptr && !ts_node_has_error(ts_tree_root_node(tree));
    ts_tree_delete(tree);
    ts_parser_delete(parser);
    return clean;
}

bool same_but_moved(tavro::search::SourceOutline const& a, tavro::search::SourceOutline const& b) {
    if (a.items.size() != b.items.size()) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        auto moved = a.items[i];
        moved.start_line += 1;
        moved.end_line += 1;
        if (!(moved == b.items[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace tavro::search;
    if (size == 0) return 0;
    static constexpr std::string_view kPaths[] = {"src/lib.rs", "app.ts", "view.tsx", "MAIN.RS", "index.js"};
    auto const path = kPaths[data[0] % 5];
    auto const source = tavro::fuzz::bytes(data + 1, size - 1);
    auto const outline = build_source_outline(path, source);
    if (path == "index.js") {
        FUZZ_CHECK(!outline && outline.error().message == "unsupported source language for outline: index.js", source);
        return 0;
    }
    FUZZ_CHECK(outline.has_value(), outline.error().message);
    bool const rust = path.ends_with("rs") || path.ends_with("RS");
    FUZZ_CHECK(outline->language == (rust ? "rust" : path.ends_with("tsx") ? "tsx" : "typescript"), source);
    static std::set<std::string_view> const kRust = {"function", "struct", "enum", "trait", "module", "impl", "import"};
    static std::set<std::string_view> const kTypeScript = {"import", "class", "function", "interface", "type", "const"};
    std::uint64_t lines = 1;
    for (char c : source)
        lines += c == '\n';
    std::uint64_t after = 0;
    for (auto const& item : outline->items) {
        FUZZ_CHECK((rust ? kRust : kTypeScript).contains(item.kind), item.kind);
        FUZZ_CHECK(item.start_line >= 1 && item.start_line <= item.end_line && item.end_line <= lines, source);
        FUZZ_CHECK(item.start_line >= after, source);
        after = item.start_line;
        FUZZ_CHECK(tavro::unicode::is_valid_utf8(item.name) && tavro::unicode::is_valid_utf8(item.signature),
                   item.name);
        FUZZ_CHECK(item.signature.find('\n') == std::string::npos, item.signature);
        FUZZ_CHECK(tavro::unicode::trim(item.signature) == item.signature, item.signature);
    }
    auto const again = build_source_outline(path, source);
    FUZZ_CHECK(again && again->items == outline->items, source);
    auto const grammar = rust ? rust_grammar() : path.ends_with("tsx") ? tree_sitter_tsx() : tree_sitter_typescript();
    auto const with_comment = "// first\n" + std::string(source);
    if (parses_cleanly(grammar, source) && parses_cleanly(grammar, with_comment)) {
        auto const commented = build_source_outline(path, with_comment);
        FUZZ_CHECK(commented && same_but_moved(*outline, *commented), source);
    }
    return 0;
}
