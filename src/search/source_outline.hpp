#pragma once
// Outlines of Rust, TypeScript and TSX sources from their syntax trees (tree-sitter with the
// pinned grammars): the top-level declarations with their kind, name, first line and lines.
// Each call makes its own parser and tree and keeps nothing; safe from any thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

struct TSLanguage;  // the grammar tables, from tree_sitter/api.h

namespace tavro::search {

struct SourceOutlineItem {
    std::string kind;
    std::string name;
    std::string signature;
    std::uint64_t start_line = 0;
    std::uint64_t end_line = 0;
    bool operator==(SourceOutlineItem const&) const = default;
};

struct SourceOutline {
    std::string language;
    std::vector<SourceOutlineItem> items;
};
void to_json(nlohmann::ordered_json& out, SourceOutline const& outline);

// A parse is given up after this long (the source is at most the reader's 10 MiB).
inline constexpr std::chrono::microseconds kOutlineParseTimeout = std::chrono::seconds(5);

// The language from the path's extension (".rs", ".ts", ".tsx", any letter case); the path is
// never opened. Fails with "unsupported source language for outline: {path}", "failed to load
// {language} grammar: {reason}" or "failed to parse {path}: it took longer than 5000 ms"; syntax
// errors still outline.
Result<SourceOutline> build_source_outline(std::string_view path, std::string_view source);

// The same with a grammar given by the caller, for a grammar the run-time may refuse.
Result<SourceOutline> build_outline_with(TSLanguage const* grammar, std::string_view language, std::string_view path,
                                         std::string_view source,
                                         std::chrono::microseconds timeout = kOutlineParseTimeout);
TSLanguage const* rust_grammar();

}  // namespace tavro::search
