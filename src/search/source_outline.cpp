/*
 * Parses source text with tree-sitter and lists the declarations it recognises at the top level,
 * in source order. build_source_outline picks the grammar by extension; build_outline_with owns
 * the parser and tree for one call and passes the root node to an OutlineBuilder. The builder cuts
 * names and signatures out of the source by the nodes' byte ranges, so the source and the tree
 * must outlive its work, while the finished items own their strings. A builder serves one outline,
 * because rust and typescript move its list out.
 */
#include "search/source_outline.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

extern "C" {
// Declared with C linkage to match the generated grammar code; the tables are static data that
// nothing here frees.
TSLanguage const* tree_sitter_rust(void);
TSLanguage const* tree_sitter_typescript(void);
TSLanguage const* tree_sitter_tsx(void);
}

namespace tavro::search {

namespace {

struct ParserDeleter {
    void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
// unique_ptr calls the deleter only for a non-null pointer, so a parse that yields no tree needs
// no special handling.
struct TreeDeleter {
    void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

class OutlineBuilder {
public:
    explicit OutlineBuilder(std::string_view source) : m_source(source) {}

    // Looks at the root's direct children alone: a function inside an impl or a mod gives no item
    // of its own. Node types not named here are passed over.
    std::vector<SourceOutlineItem> rust(TSNode root) {
        struct Row {
            std::string_view node;
            std::string_view kind;
        };
        // Node types that share one treatment, with the kind shown for each. "impl_item" and
        // "use_declaration" are tested before this table because their names are worked out from
        // the text.
        static constexpr Row kNamed[] = {{"function_item", "function"},
                                         {"struct_item", "struct"},
                                         {"enum_item", "enum"},
                                         {"trait_item", "trait"},
                                         {"mod_item", "module"}};
        for (auto const node : named_children(root)) {
            std::string_view const type = ts_node_type(node);
            if (type == "impl_item") {
                item("impl", impl_name(node), node);
            } else if (type == "use_declaration") {
                item("import", prefixed_statement(text(node), "use"), node);
            } else if (auto const* row = std::ranges::find(kNamed, type, &Row::node); row != std::end(kNamed)) {
                named_item(row->kind, node);
            }
        }
        // A member is not moved implicitly on return; without std::move the list would be copied.
        return std::move(m_items);
    }

    std::vector<SourceOutlineItem> typescript(TSNode root) {
        for (auto const node : named_children(root))
            typescript_item(node);
        return std::move(m_items);
    }

private:
    // Named children leave out punctuation and keyword tokens. Comments are named nodes too, but
    // match none of the types the callers test.
    static std::vector<TSNode> named_children(TSNode node) {
        std::vector<TSNode> children;
        auto const count = ts_node_named_child_count(node);
        children.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i)
            children.push_back(ts_node_named_child(node, i));
        return children;
    }

    void typescript_item(TSNode node) {
        std::string_view const type = ts_node_type(node);
        if (type == "import_statement") {
            item("import", prefixed_statement(text(node), "import"), node);
        } else if (type == "export_statement") {
            // The inner declaration is outlined in place of the export, so "export class A {}"
            // gives the signature "class A {}". An export without a declaration, such as "export {
            // a };", gives nothing.
            for (auto const child : named_children(node))
                typescript_item(child);
        } else if (type == "class_declaration") {
            named_item("class", node);
        } else if (type == "function_declaration") {
            named_item("function", node);
        } else if (type == "interface_declaration") {
            named_item("interface", node);
        } else if (type == "type_alias_declaration") {
            named_item("type", node);
        } else if (type == "lexical_declaration" || type == "variable_declaration") {
            // Named by the first declarator alone; a nameless one gives no item.
            for (auto const child : named_children(node)) {
                if (std::string_view(ts_node_type(child)) != "variable_declarator") continue;
                // The 4 is the length of "name". "const a = 1, b = 2" is listed as "a", and "const
                // { x, y } = f()" as "{ x, y }"; let and var also get the kind "const".
                auto const name = ts_node_child_by_field_name(child, "name", 4);
                if (ts_node_is_null(name)) return;
                auto const trimmed = unicode::trim(text(name));
                if (!trimmed.empty()) item("const", trimmed, node);
                return;
            }
        }
    }

    // The node's bytes of the source; empty when they are not UTF-8.
    std::string_view text(TSNode node) const {
        auto const start = ts_node_start_byte(node);
        auto const end = ts_node_end_byte(node);
        // Keeps substr from throwing on a start beyond the text; the result is a view into the
        // source, not a copy.
        if (start > end || end > m_source.size()) return {};
        auto const slice = m_source.substr(start, end - start);
        return unicode::is_valid_utf8(slice) ? slice : std::string_view{};
    }

    std::string_view first_line(TSNode node) const {
        auto line = text(node);
        if (auto const newline = line.find('\n'); newline != std::string_view::npos) {
            line = line.substr(0, newline);
            // The '\r' is dropped only where a newline followed it, so CRLF sources give the same
            // line as LF ones.
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        return line;
    }

    void item(std::string_view kind, std::string name, TSNode node) {
        m_items.push_back(SourceOutlineItem{.kind = std::string(kind),
                                            .name = std::move(name),
                                            .signature = unicode::trim(first_line(node)),
                                            .start_line = ts_node_start_point(node).row + 1ULL,
                                            .end_line = ts_node_end_point(node).row + 1ULL});
    }

    void named_item(std::string_view kind, TSNode node) {
        auto const field = ts_node_child_by_field_name(node, "name", 4);
        if (!ts_node_is_null(field)) {
            // A name that is blank or not UTF-8 falls through to the guess from the first line.
            if (auto name = unicode::trim(text(field)); !name.empty()) return item(kind, std::move(name), node);
        }
        // The second word of the first line, else the whole line.
        auto const line = first_line(node);
        auto rest = line;
        auto const first = unicode::first_word(rest);
        // The pointer arithmetic needs first_word to return a view into `rest`. For "struct Foo {"
        // it cuts through the end of "struct", leaving " Foo {", whose first word is "Foo".
        rest.remove_prefix(static_cast<std::size_t>(first.data() + first.size() - rest.data()));
        auto const second = unicode::first_word(rest);
        item(kind, std::string(second.empty() ? line : second), node);
    }

    static std::string_view trim_leading_repeats(std::string_view text, std::string_view prefix) {
        // An empty prefix would match forever without shortening the text, hence the first test.
        while (!prefix.empty() && text.starts_with(prefix))
            text.remove_prefix(prefix.size());
        return text;
    }

    // "use std::fmt;" becomes "std::fmt", while "pub use a::b;" becomes "pub use a::b" because the
    // prefix is cut only at the start. The whole statement is used, so line breaks inside it stay
    // in the name.
    static std::string prefixed_statement(std::string_view statement, std::string_view prefix) {
        // The view from trim_leading_repeats points into the inner trim's temporary, which lives
        // until this statement ends; the outer trim copies out of it in time.
        auto text = unicode::trim(trim_leading_repeats(unicode::trim(statement), prefix));
        while (text.ends_with(';'))
            text.pop_back();
        // Trimmed once more for a space left before the semicolon, as in "use a ;".
        return unicode::trim(text);
    }

    // Keeps the first word and peels brackets off its two ends only; those further inside stay.
    // "(Foo) {" loses the brace, then gives the word "(Foo)" and the result "Foo".
    static std::string clean_identifier(std::string_view raw) {
        auto text = unicode::trim(raw);
        std::string_view view = text;
        while (view.starts_with('<'))
            view.remove_prefix(1);
        while (view.ends_with('{'))
            view.remove_suffix(1);
        auto word = unicode::first_word(view);
        auto const strip = [](char c) { return c == '<' || c == '>' || c == '{' || c == '(' || c == ')'; };
        while (!word.empty() && strip(word.front()))
            word.remove_prefix(1);
        while (!word.empty() && strip(word.back()))
            word.remove_suffix(1);
        return std::string(word);
    }

    // "impl fmt::Display for Point {" loses "impl" and the brace, then everything through the last
    // " for ", leaving "Point". Without " for ", as in "impl Point {", the remaining text is
    // cleaned directly.
    std::string impl_name(TSNode node) const {
        auto line = unicode::trim(trim_leading_repeats(unicode::trim(first_line(node)), "impl"));
        std::string_view view = line;
        if (auto const brace = view.find('{'); brace != std::string_view::npos) view = view.substr(0, brace);
        // Kept in a variable of its own because `view` points into it until the return.
        auto head = unicode::trim(view);
        view = head;
        if (auto const last_for = view.rfind(" for "); last_for != std::string_view::npos)
            view = view.substr(last_for + 5);
        return clean_identifier(view);
    }

    // Must be the very text the tree was parsed from, as node offsets index straight into it.
    std::string_view m_source;
    std::vector<SourceOutlineItem> m_items;
};

}  // namespace

void to_json(nlohmann::ordered_json& out, SourceOutline const& outline) {
    out = nlohmann::ordered_json::object();
    out["language"] = outline.language;
    // Created even when there are no items, so the key holds [] instead of being absent. The
    // reference is valid only while no further key is added to `out`.
    auto& items = out["items"] = nlohmann::ordered_json::array();
    for (auto const& item : outline.items) {
        items.push_back({{"kind", item.kind},
                         {"name", item.name},
                         {"signature", item.signature},
                         {"start_line", item.start_line},
                         {"end_line", item.end_line}});
    }
}

TSLanguage const* rust_grammar() { return tree_sitter_rust(); }

Result<SourceOutline> build_source_outline(std::string_view path, std::string_view source) {
    auto const dot = path.rfind('.');
    // Only what follows the last dot counts, so "a.d.ts" is "ts" and "A.RS" is "rs". A path
    // without a dot is compared whole, so one that is just "rs" is taken as Rust.
    auto const extension = ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
    if (extension == "rs") return build_outline_with(tree_sitter_rust(), "rust", path, source);
    if (extension == "ts") return build_outline_with(tree_sitter_typescript(), "typescript", path, source);
    if (extension == "tsx") return build_outline_with(tree_sitter_tsx(), "tsx", path, source);
    return fail(ErrorKind::InvalidInput, fmt::format("unsupported source language for outline: {}", path));
}

// `language` also picks the builder: exactly "rust" reads the tree as Rust and any other text as
// TypeScript, so it must fit the grammar. A timeout of zero or less is raised to 1 microsecond,
// since tree-sitter takes 0 as no limit.
Result<SourceOutline> build_outline_with(TSLanguage const* grammar, std::string_view language, std::string_view path,
                                         std::string_view source, std::chrono::microseconds timeout) {
    std::unique_ptr<TSParser, ParserDeleter> const parser(ts_parser_new());
    // A grammar of another ABI must never reach the parser: it reads the tables wrongly.
    if (!ts_parser_set_language(parser.get(), grammar)) {
        return fail(ErrorKind::Internal,
                    fmt::format("failed to load {} grammar: Incompatible language version {}. Expected minimum {}, "
                                "maximum {}",
                                language, ts_language_version(grammar), TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION,
                                TREE_SITTER_LANGUAGE_VERSION));
    }
    // Error recovery on hostile text can take far longer than its size suggests.
    ts_parser_set_timeout_micros(parser.get(), static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 1)));
    std::unique_ptr<TSTree, TreeDeleter> const tree(
        ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())));
    // With a language set and no cancellation in use, no tree means the time ran out. Syntax
    // errors still give a tree, with error nodes that the builder passes over.
    if (!tree) {
        return fail(ErrorKind::Internal,
                    fmt::format("failed to parse {}: it took longer than {} ms", path,
                                std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    }
    OutlineBuilder builder(source);
    auto const root = ts_tree_root_node(tree.get());
    // The nodes point into the tree, so the items are built while `tree` is still alive.
    auto items = language == "rust" ? builder.rust(root) : builder.typescript(root);
    return SourceOutline{.language = std::string(language), .items = std::move(items)};
}

}  // namespace tavro::search
