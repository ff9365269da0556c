/*
 * Turns plain text into a tree of JSON nodes and back, writes JSON values as compact text, and
 * overwrites the strings that such values hold. from_plaintext builds one paragraph per line and
 * hands the tree to ProseDoc::from_value_lossy, which checks its outer shape. plain_text goes the
 * other way: a depth-limited walk collects text into one zeroing buffer, which is then trimmed by
 * whole code points. JsonOut recurses through a value and appends to a buffer owned by the caller,
 * which must outlive it. The documents sit in JsonBox, whose pointer may be null after a move.
 */
#include "vault/crypto/prose.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <string_view>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/unicode.hpp"

namespace tavro::vault {

JsonBox::JsonBox() : m_value(std::make_unique<ZJson>()) {}
JsonBox::JsonBox(ZJson value) : m_value(std::make_unique<ZJson>(std::move(value))) {}
JsonBox::JsonBox(JsonBox const& other) : m_value(std::make_unique<ZJson>(other.get())) {}
// Leaves the source with a null pointer, which both get() overloads handle, so no allocation is
// needed and noexcept holds.
JsonBox::JsonBox(JsonBox&& other) noexcept : m_value(std::move(other.m_value)) {}
JsonBox& JsonBox::operator=(JsonBox const& other) {
    // The non-const get() gives a moved-from target a fresh value to assign into.
    if (this != &other) get() = other.get();
    return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept {
    // Swapping destroys nothing here: the target's former value passes to the source and lives
    // until that box is destroyed or overwritten.
    m_value.swap(other.m_value);
    return *this;
}
ZJson const& JsonBox::get() const {
    // One null is shared by every box without a value, so reading never allocates. A reference to
    // it does not follow the box: after a later write through the other overload, call get()
    // again.
    static ZJson const null_value;
    return m_value ? *m_value : null_value;
}
ZJson& JsonBox::get() {
    if (!m_value) m_value = std::make_unique<ZJson>();
    return *m_value;
}
// Defined here because unique_ptr needs the complete ZJson to delete it, and the header has only
// its declaration.
JsonBox::~JsonBox() = default;

namespace prose {

ZJson empty_doc() {
    ZJson doc = ZJson::object();
    doc["content"] = ZJson::array();
    doc["type"] = "doc";
    return doc;
}

void zeroize_json_strings(ZJson& value) noexcept {
    switch (value.type()) {
        case ZJson::value_t::string:
            // get_ptr reaches the stored string itself; get would return a copy and leave the
            // original untouched.
            wipe(*value.get_ptr<ZString*>());
            return;
        case ZJson::value_t::array:
            for (auto& element : *value.get_ptr<ZJson::array_t*>())
                zeroize_json_strings(element);
            return;
        case ZJson::value_t::object:
            for (auto& [key, member] : *value.get_ptr<ZJson::object_t*>())
                zeroize_json_strings(member);
            return;
        default:
            return;
    }
}

// The scratch still holds the last string written, and std::string does not zero its memory on
// release.
JsonOut::~JsonOut() { tavro::wipe(m_scratch); }

void JsonOut::string(std::string_view text) {
    tavro::wipe(m_scratch);  // before it may grow: the old block would keep the last string
    m_scratch.reserve(text.size() * 6 + 2);
    append_json_string(m_scratch, text);
    m_out.append(m_scratch);
}

void JsonOut::number(std::uint64_t value) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
    // room and its error code needs no check.
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    m_out.append(digits, static_cast<std::size_t>(end - digits));
}

void JsonOut::value(ZJson const& value) {
    switch (value.type()) {
        case ZJson::value_t::null:
        case ZJson::value_t::discarded:
        // JSON text has no form for binary or discarded values, so they are written as null and
        // the output stays parseable.
        case ZJson::value_t::binary:
            raw("null");
            return;
        case ZJson::value_t::boolean:
            raw(value.get<bool>() ? "true" : "false");
            return;
        case ZJson::value_t::number_unsigned:
            number(value.get<std::uint64_t>());
            return;
        case ZJson::value_t::number_integer:
            // number() takes an unsigned value, so -1 passed to it would come out as
            // 18446744073709551615.
            raw(std::to_string(value.get<std::int64_t>()));
            return;
        case ZJson::value_t::number_float:
            raw(format_json_float(value.get<double>()));
            return;
        case ZJson::value_t::string: {
            auto const& text = *value.get_ptr<ZString const*>();
            string(std::string_view(text.data(), text.size()));
            return;
        }
        case ZJson::value_t::array: {
            raw('[');
            bool first = true;
            for (auto const& element : *value.get_ptr<ZJson::array_t const*>()) {
                if (!first) raw(',');
                first = false;
                // The parameter hides the method of the same name, so the recursive call needs
                // this->.
                this->value(element);
            }
            raw(']');
            return;
        }
        case ZJson::value_t::object: {
            raw('{');
            bool first = true;
            for (auto const& [key, member] : *value.get_ptr<ZJson::object_t const*>()) {
                if (!first) raw(',');
                first = false;
                string(std::string_view(key.data(), key.size()));
                raw(':');
                this->value(member);
            }
            raw('}');
            return;
        }
    }
}

}  // namespace prose

namespace {

// Null means either that the value is not an object or that the key is absent. The pointer refers
// into the object, so it must not be used once that object is moved from, changed or destroyed.
ZJson const* member(ZJson const& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto const& members = *object.get_ptr<ZJson::object_t const*>();
    auto const it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

bool is_string(ZJson const* value, std::string_view text) {
    // Accepts null so that the result of member() can be passed straight in.
    if (value == nullptr || !value->is_string()) return false;
    auto const& held = *value->get_ptr<ZString const*>();
    return std::string_view(held.data(), held.size()) == text;
}

std::string_view view_of(ZJson const& value) {
    // The value must be a string: for another type get_ptr gives null, which is dereferenced here.
    // The view borrows the value's storage.
    auto const& held = *value.get_ptr<ZString const*>();
    return {held.data(), held.size()};
}

// Types whose children's text is followed by a line feed.
constexpr std::string_view kBlocks[] = {"paragraph",  "heading",     "blockquote",  "codeBlock", "code_block",
                                        "listItem",   "list_item",   "taskItem",    "task_item", "tableCell",
                                        "table_cell", "tableHeader", "table_header"};

void extract_text_recursive(ZJson const& node, ZString& out, int depth) {
    // The root is depth 0, so depths 0 to 63 are read and the recursion has a fixed bound however
    // deeply the input nests.
    if (depth >= 64) return;
    auto visit_children = [&] {
        ZJson const* content = member(node, "content");
        if (content == nullptr || !content->is_array()) return;
        for (auto const& child : *content->get_ptr<ZJson::array_t const*>())
            extract_text_recursive(child, out, depth + 1);
    };
    ZJson const* type = member(node, "type");
    if (type != nullptr && type->is_string()) {
        std::string_view const name = view_of(*type);
        if (name == "text") {
            ZJson const* text = member(node, "text");
            // No line feed follows a text node, so neighbours in one paragraph join: "foo" and
            // "bar" give "foobar", and the paragraph then adds its own line feed.
            if (text != nullptr && text->is_string()) out.append(view_of(*text));
            return;
        }
        if (name == "image") {
            ZJson const* attrs = member(node, "attrs");
            ZJson const* alt = attrs == nullptr ? nullptr : member(*attrs, "alt");
            // An alt text of spaces is kept, whereas a blank attachment filename is dropped below.
            if (alt != nullptr && alt->is_string() && !view_of(*alt).empty()) {
                out.append(view_of(*alt));
                out.push_back('\n');
            }
            return;
        }
        if (name == "attachment") {
            ZJson const* attrs = member(node, "attrs");
            ZJson const* filename = attrs == nullptr ? nullptr : member(*attrs, "filename");
            if (filename != nullptr && filename->is_string() && !unicode::is_blank(view_of(*filename))) {
                out.append(view_of(*filename));
                out.push_back('\n');
            }
            return;
        }
        if (name == "hardBreak" || name == "hard_break") {
            out.push_back('\n');
            return;
        }
        for (auto const block : kBlocks) {
            if (name == block) {
                visit_children();
                // Nested blocks each add one: a listItem around a paragraph "a" gives "a" and two
                // line feeds.
                out.push_back('\n');
                return;
            }
        }
    }
    // Reached by the root, by types not handled above and by nodes without a string type: their
    // children still count, with no line feed added.
    visit_children();
}

// The code point that starts at `pos`, and its length; a broken sequence counts as one byte that is
// not white space.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
    auto const lead = static_cast<unsigned char>(text[pos]);
    std::size_t need = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    // Set before any early return, so a caller that advances by length moves at least one byte.
    length = 1;
    if (lead >= 0x80 && need == 0) return 0xFFFD;
    // The last continuation byte must lie inside the text: a two-byte lead at position 2 of 3
    // bytes needs position 3 and counts as broken.
    if (need > 0 && pos + need >= text.size()) return 0xFFFD;
    // The mask keeps the lead's payload bits, and each continuation byte adds six. For C2 A0, 0xC2
    // gives 2, then 2 << 6 | 0x20 is 0xA0, the no-break space.
    char32_t code_point = need == 0 ? lead : need == 1 ? (lead & 0x1F) : need == 2 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i <= need; ++i) {
        auto const next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return 0xFFFD;
        code_point = (code_point << 6) | (next & 0x3F);
    }
    length = need + 1;
    return code_point;
}

}  // namespace

ZeroizableJson::ZeroizableJson(ZJson value) : m_value(std::move(value)) {}

ProseDoc::ProseDoc() : m_value(prose::empty_doc()) {}
ProseDoc::ProseDoc(ZJson value) : m_value(std::move(value)) {}

ProseDoc ProseDoc::from_value_lossy(ZJson value) {
    // The checks stop at the outer level; nodes inside content may have any shape, which
    // extract_text_recursive tolerates.
    if (!value.is_object() || !is_string(member(value, "type"), "doc")) return {};
    ZJson const* content = member(value, "content");
    if (content != nullptr && !content->is_array()) return {};
    return ProseDoc(std::move(value));
}

ZString ProseDoc::plain_text() const {
    ZString out;
    extract_text_recursive(m_value.get(), out, 0);
    std::string_view const text(out.data(), out.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t length = 0;
        if (!unicode::is_white_space(decode_at(text, start, length))) break;
        start += length;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t begin = end - 1;
        // Steps back over continuation bytes to the lead of the last code point, but not past
        // start.
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
            --begin;
        std::size_t length = 0;
        // The decoded code point must end exactly at end. For a space followed by a stray 0x80,
        // begin lands on the space with length 1, one byte short, so trimming stops and both bytes
        // stay.
        if (!unicode::is_white_space(decode_at(text, begin, length)) || begin + length != end) break;
        end = begin;
    }
    // Copied before the wipe because text is a view into out.
    ZString trimmed(text.substr(start, end - start));
    wipe(out);
    return trimmed;
}

std::pair<ProseDoc, ZString> from_plaintext(std::string_view text) {
    if (text.empty()) return {ProseDoc(), ZString()};
    ZJson paragraphs = ZJson::array();
    std::size_t start = 0;
    while (true) {
        std::size_t const end = text.find('\n', start);
        std::string_view const line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        ZJson paragraph = ZJson::object();
        paragraph["type"] = "paragraph";
        // An empty line becomes a paragraph without content, since ProseMirror does not allow
        // empty text nodes. "a", two line feeds and "b" give three paragraphs, the middle one
        // bare, and plain_text restores the same text.
        if (!line.empty()) {
            ZJson node = ZJson::object();
            node["type"] = "text";
            node["text"] = ZString(line);
            ZJson content = ZJson::array();
            content.push_back(std::move(node));
            paragraph["content"] = std::move(content);
        }
        paragraphs.push_back(std::move(paragraph));
        if (end == std::string_view::npos) break;
        // After a final line feed start equals the text's size; find and substr both accept that,
        // and one last empty paragraph is added.
        start = end + 1;
    }
    ZJson doc = ZJson::object();
    doc["content"] = std::move(paragraphs);
    doc["type"] = "doc";
    // The ProseDoc constructor that takes a value is private, so the tree goes through the checked
    // factory, which accepts this shape.
    return {ProseDoc::from_value_lossy(std::move(doc)), ZString(text)};
}

void ZeroizableBTreeMap::wipe() noexcept {
    Map taken;
    taken.swap(m_entries);
    while (!taken.empty()) {
        // Keys are const while inside a map. Extracting the node makes its key writable without a
        // copy, and no ordered map is left holding a changed key.
        auto node = taken.extract(taken.begin());
        tavro::wipe(node.key());
        tavro::wipe(node.mapped());
    }
}

}  // namespace tavro::vault
