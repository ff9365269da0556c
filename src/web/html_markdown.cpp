#include "web/html_markdown.hpp"

#include <gumbo.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ascii.hpp"

namespace tavro::web {

namespace {

// Built once, on first use, and shared read-only.
struct RemovalPatterns {
    RE2 script{R"((?is)<script\b[^>]*>.*?</\s*script\s*>)"};
    RE2 style{R"((?is)<style\b[^>]*>.*?</\s*style\s*>)"};
    RE2 noscript{R"((?is)<noscript\b[^>]*>.*?</\s*noscript\s*>)"};
};

RemovalPatterns const& removal_patterns() {
    static RemovalPatterns const patterns;
    return patterns;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Looked at the clock every so many steps: the clock costs more than a step.
constexpr unsigned kClockEvery = 1024;

// Past it a tag is written with its name only: a tag of a million attributes costs gumbo a
// duplicate check per attribute against all the earlier ones.
constexpr std::size_t kMaxTagBytes = 16 * 1024;

constexpr std::string_view kVoidElements[] = {"area",   "base", "br",   "col",   "embed",  "hr",    "img", "input",
                                              "keygen", "link", "meta", "param", "source", "track", "wbr"};
// A start tag of these ends an open <p>.
constexpr std::string_view kClosesParagraph[] = {
    "address",  "article",    "aside",  "blockquote", "center", "details", "dialog",  "dir",       "div", "dl",
    "fieldset", "figcaption", "figure", "footer",     "form",   "h1",      "h2",      "h3",        "h4",  "h5",
    "h6",       "header",     "hgroup", "main",       "menu",   "nav",     "ol",      "p",         "pre", "section",
    "summary",  "table",      "ul",     "li",         "dd",     "dt",      "listing", "plaintext", "xmp"};
// Their content is text up to their own end tag.
constexpr std::string_view kRawTextElements[] = {"script", "style",   "textarea", "title",   "xmp",
                                                 "iframe", "noembed", "noframes", "noscript"};

bool is_one_of(std::string_view name, auto const& list) { return std::ranges::find(list, name) != std::end(list); }

// One pass over the tag stream that keeps at most kMaxOpenElements open: deeper start tags and
// their end tags are dropped, their text stays. Counting every start tag that is not void as open
// over-counts (a <p> closes the one before it), so gumbo's tree is never deeper than this allows,
// give or take the elements it adds itself.
class NestingBound {
public:
    explicit NestingBound(std::optional<Deadline> deadline) : m_deadline(deadline) {}

    std::string run(std::string_view html, bool& cut) {
        std::string out;
        out.reserve(html.size());
        std::size_t at = 0;
        unsigned steps = 0;
        while (at < html.size()) {
            if (m_deadline && ++steps % kClockEvery == 0 && Clock::now() >= *m_deadline) {
                cut = true;
                break;
            }
            auto const open = html.find('<', at);
            if (open == std::string_view::npos) {
                out.append(html.substr(at));
                break;
            }
            out.append(html.substr(at, open - at));
            at = markup(html, open, out);
        }
        return out;
    }

private:
    // The markup at `open` (a '<'), written to `out` as it should reach gumbo; answers where the
    // text goes on.
    std::size_t markup(std::string_view html, std::size_t open, std::string& out) {
        auto const rest = html.substr(open);
        if (rest.starts_with("<!--")) {
            auto const end = html.find("-->", open + 4);
            auto const stop = end == std::string_view::npos ? html.size() : end + 3;
            out.append(html.substr(open, stop - open));
            return stop;
        }
        bool const closing = rest.size() > 1 && rest[1] == '/';
        std::size_t const name_at = open + (closing ? 2 : 1);
        if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
            auto const end = html.find('>', open);
            auto const stop = end == std::string_view::npos ? html.size() : end + 1;
            out.append(html.substr(open, stop - open));
            return stop;
        }
        if (name_at >= html.size() || !is_name_start(html[name_at])) {
            out += '<';  // text, as the tokenizer reads it
            return open + 1;
        }
        std::size_t name_end = name_at;
        while (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '/' && html[name_end] != '>')
            ++name_end;
        std::string name(html.substr(name_at, name_end - name_at));
        name = ascii_lower(name);
        auto const tag_end = end_of_tag(html, name_end);
        // A tag the document ends inside is dropped by the parser with everything after it.
        if (tag_end == std::string_view::npos) return html.size();
        auto const tag = tag_end - open > kMaxTagBytes ? std::string(closing ? "</" : "<") + name + ">"
                                                       : std::string(html.substr(open, tag_end - open));
        if (closing) {
            end_tag(name, tag, out);
            return tag_end;
        }
        if (is_one_of(name, kRawTextElements)) {
            out.append(tag);
            return raw_text(html, tag_end, name, out);
        }
        if (name == "plaintext") {
            out.append(tag);
            out.append(html.substr(tag_end));
            return html.size();
        }
        if (is_one_of(name, kVoidElements)) {
            out.append(tag);
            return tag_end;
        }
        close_implied(name);
        if (m_open.size() < kMaxOpenElements) {
            ++m_counts[name];
            m_open.push_back(std::move(name));
            out.append(tag);
        } else {
            ++m_dropped[name];
        }
        return tag_end;
    }

    // Closes what a start tag ends without an end tag of its own, as the parser will, so that a
    // long list of <li>, <p> or <td> never closed counts as one level, not one each.
    void close_implied(std::string_view name) {
        auto const pop_to = [&](std::initializer_list<std::string_view> targets,
                                std::initializer_list<std::string_view> boundaries) {
            // Most start tags find none of their targets open: no look down the stack then.
            if (std::ranges::none_of(targets, [&](std::string_view target) { return is_open(target); })) return;
            for (auto it = m_open.rbegin(); it != m_open.rend(); ++it) {
                if (std::ranges::find(boundaries, *it) != boundaries.end()) return;
                if (std::ranges::find(targets, *it) != targets.end()) {
                    close_from(static_cast<std::size_t>(m_open.rend() - it) - 1);
                    return;
                }
            }
        };
        static constexpr std::initializer_list<std::string_view> kParagraphScope = {
            "applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "button"};
        if (is_one_of(name, kClosesParagraph)) pop_to({"p"}, kParagraphScope);
        if (name == "li") pop_to({"li"}, {"ul", "ol", "menu", "table", "td", "th"});
        if (name == "dt" || name == "dd") pop_to({"dt", "dd"}, {"dl", "table", "td", "th"});
        if (name == "tr") pop_to({"tr"}, {"table", "thead", "tbody", "tfoot"});
        if (name == "td" || name == "th") pop_to({"td", "th"}, {"tr", "table"});
        if (name == "thead" || name == "tbody" || name == "tfoot") pop_to({"thead", "tbody", "tfoot"}, {"table"});
        if (name == "option") pop_to({"option"}, {"select", "datalist", "optgroup"});
        if (name == "optgroup") pop_to({"optgroup", "option"}, {"select"});
        if (name == "a" || name == "nobr") pop_to({name}, kParagraphScope);
    }

    // Past the '>' that ends the tag whose name ends at `at`, quoted attribute values skipped;
    // npos when the document ends first.
    static std::size_t end_of_tag(std::string_view html, std::size_t at) {
        bool after_equals = false;
        while (at < html.size()) {
            char const c = html[at];
            if (c == '>') return at + 1;
            if (after_equals && (c == '"' || c == '\'')) {
                auto const close = html.find(c, at + 1);
                if (close == std::string_view::npos) return std::string_view::npos;
                at = close + 1;
                after_equals = false;
                continue;
            }
            if (c == '=') {
                after_equals = true;
            } else if (!is_space(c)) {
                after_equals = false;
            }
            ++at;
        }
        return std::string_view::npos;
    }

    void end_tag(std::string const& name, std::string const& tag, std::string& out) {
        if (auto dropped = m_dropped.find(name); dropped != m_dropped.end() && dropped->second > 0) {
            --dropped->second;
            return;
        }
        // Implied ends: the elements opened after it close with it.
        if (is_open(name)) {
            auto const found = std::find(m_open.rbegin(), m_open.rend(), name);
            close_from(static_cast<std::size_t>(m_open.rend() - found) - 1);
        }
        out.append(tag);  // a stray one costs the parser a look down at most kMaxOpenElements
    }

    // The element's text up to its own end tag (any case), which the next step reads.
    static std::size_t raw_text(std::string_view html, std::size_t at, std::string_view name, std::string& out) {
        for (auto close = html.find("</", at); close != std::string_view::npos; close = html.find("</", close + 2)) {
            if (!ascii_iequals(html.substr(close + 2, name.size()), name)) continue;
            auto const after = close + 2 + name.size();
            if (after < html.size() && !is_space(html[after]) && html[after] != '/' && html[after] != '>') continue;
            out.append(html.substr(at, close - at));
            return close;
        }
        out.append(html.substr(at));
        return html.size();
    }

    std::optional<Deadline> m_deadline;
    bool is_open(std::string_view name) const {
        auto const found = m_counts.find(std::string(name));
        return found != m_counts.end() && found->second > 0;
    }

    // Closes the open element at `index` and every one above it.
    void close_from(std::size_t index) {
        for (std::size_t i = index; i < m_open.size(); ++i)
            --m_counts[m_open[i]];
        m_open.resize(index);
    }

    std::vector<std::string> m_open;
    std::unordered_map<std::string, std::size_t> m_counts;  // of each name in m_open
    std::unordered_map<std::string, std::size_t> m_dropped;
};

// Walks the tree with a stack of its own: a page's depth is bounded before the parse, but the
// walk should not rest on that.
class MarkdownWriter {
public:
    explicit MarkdownWriter(std::optional<Deadline> deadline) : m_deadline(deadline) {}

    bool stopped() const { return m_stopped; }

    std::string finish() {
        while (!m_out.empty() && (m_out.back() == '\n' || m_out.back() == ' '))
            m_out.pop_back();
        return m_out;
    }

    void write(GumboNode const* root) {
        m_steps.push_back({Step::Visit, root});
        unsigned count = 0;
        while (!m_steps.empty()) {
            if (m_deadline && ++count % kClockEvery == 0 && Clock::now() >= *m_deadline) {
                m_stopped = true;
                return;
            }
            auto const step = m_steps.back();
            m_steps.pop_back();
            run(step);
        }
    }

private:
    // What is left to do: a node to write, or the part of an element that follows its children.
    struct Step {
        enum Kind {
            Visit,
            BlockEnd,  // block_break
            QuoteEnd,  // the quote's marks taken back
            ListEnd,   // one list level less
            ListItem,  // `node` in a list: a numbered or bulleted item, or anything else
            PreEnd,    // the closing fence
            MarkEnd,   // `text` closes what it opened
            LinkEnd,   // "](href)", href in `text`
            TableRow,  // `number` cells; `first` adds the header rule
            TableRowEnd,
            TableCell,
            TableCellEnd,
        } kind;
        GumboNode const* node = nullptr;
        int number = 0;  // an ordered item's number (0: bulleted), a row's cell count
        bool first = false;
        char const* text = nullptr;
    };

    void push(Step step) { m_steps.push_back(step); }

    // Children are written first to last: pushed last to first.
    void push_children(GumboNode const* node) {
        auto const& list = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
        for (unsigned i = list.length; i > 0; --i)
            push({Step::Visit, static_cast<GumboNode const*>(list.data[i - 1])});
    }

    void run(Step const& step) {
        switch (step.kind) {
            case Step::Visit:
                visit(step.node);
                return;
            case Step::BlockEnd:
                block_break();
                return;
            case Step::QuoteEnd:
                drop_trailing_break();
                m_prefix.resize(m_prefix.size() - 2);
                block_break();
                return;
            case Step::ListEnd:
                --m_list_depth;
                block_break();
                return;
            case Step::ListItem:
                if (step.node->type != GUMBO_NODE_ELEMENT || step.node->v.element.tag != GUMBO_TAG_LI) {
                    visit(step.node);
                    return;
                }
                new_line();
                m_out.append(std::string(static_cast<std::size_t>(2 * (m_list_depth - 1)), ' '));
                m_out.append(step.number > 0 ? std::to_string(step.number) + ". " : std::string("- "));
                push_children(step.node);
                return;
            case Step::PreEnd:
                --m_pre;
                if (!m_out.empty() && m_out.back() != '\n') new_line();
                m_out += "```";
                block_break();
                return;
            case Step::MarkEnd:
                trim_trailing_blanks();
                m_out.append(step.text);
                return;
            case Step::LinkEnd:
                trim_trailing_blanks();
                m_out.append("](").append(step.text).append(")");
                return;
            case Step::TableRow:
                row(step);
                return;
            case Step::TableRowEnd:
                if (step.first && step.number > 0) {
                    new_line();
                    m_out += '|';
                    for (int i = 0; i < step.number; ++i)
                        m_out += " --- |";
                }
                return;
            case Step::TableCell:
                m_out += ' ';
                push({Step::TableCellEnd});
                push_children(step.node);
                return;
            case Step::TableCellEnd:
                trim_trailing_blanks();
                m_out += " |";
                return;
        }
    }

    void visit(GumboNode const* node) {
        switch (node->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                text(node->v.text.text);
                return;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
                element(node);
                return;
            case GUMBO_NODE_DOCUMENT:
                push_children(node);
                return;
            default:
                return;
        }
    }

    static char const* attribute(GumboNode const* node, char const* name) {
        GumboAttribute const* found = gumbo_get_attribute(&node->v.element.attributes, name);
        return found != nullptr ? found->value : nullptr;
    }

    // Text between the tags: runs of white space are one blank, none at a line's start.
    void text(std::string_view content) {
        if (m_pre > 0) {
            m_out.append(content);
            return;
        }
        for (char c : content) {
            if (is_space(c)) {
                if (!m_out.empty() && m_out.back() != ' ' && m_out.back() != '\n' && !at_line_prefix()) m_out += ' ';
                continue;
            }
            m_out += c;
        }
    }

    // Nothing written on this line yet but the quote marks. Looks back only as far as the
    // prefix, so long lines stay linear.
    bool at_line_prefix() const {
        auto const size = m_prefix.size();
        if (m_out.size() < size || m_out.compare(m_out.size() - size, size, m_prefix) != 0) return false;
        return m_out.size() == size || m_out[m_out.size() - size - 1] == '\n';
    }

    void trim_trailing_blanks() {
        while (!m_out.empty() && m_out.back() == ' ' && !at_line_prefix())
            m_out.pop_back();
    }

    void new_line() {
        trim_trailing_blanks();
        if (m_out.empty() || at_line_prefix()) return;
        m_out += '\n';
        m_out += m_prefix;
    }

    std::string quote_marks() const {
        std::string marks = m_prefix;
        while (!marks.empty() && marks.back() == ' ')
            marks.pop_back();
        return marks;
    }

    // Blocks stand apart by one empty line. A line holding nothing but the quote marks is already
    // a place to start one.
    void block_break() {
        trim_trailing_blanks();
        if (m_out.empty()) return;
        if (at_line_prefix()) {
            if (m_prefix.empty() && m_out.size() >= 2 && m_out[m_out.size() - 2] != '\n') m_out += '\n';
            return;
        }
        m_out += '\n';
        m_out += quote_marks();
        m_out += '\n';
        m_out += m_prefix;
    }

    // Takes back the break or line start that ends the text, before a quote closes.
    void drop_trailing_break() {
        trim_trailing_blanks();
        std::string const blank = "\n" + quote_marks() + "\n" + m_prefix;
        if (m_out.ends_with(blank)) {
            m_out.resize(m_out.size() - blank.size());
        } else if (m_out.size() > m_prefix.size() && at_line_prefix()) {
            m_out.resize(m_out.size() - m_prefix.size() - 1);
        }
    }

    void wrapped(GumboNode const* node, char const* mark) {
        m_out.append(mark);
        push({.kind = Step::MarkEnd, .text = mark});
        push_children(node);
    }

    void list(GumboNode const* node, bool ordered) {
        block_break();
        ++m_list_depth;
        push({Step::ListEnd});
        auto const& items = node->v.element.children;
        std::vector<Step> steps;
        int number = 0;
        for (unsigned i = 0; i < items.length; ++i) {
            auto const* item = static_cast<GumboNode const*>(items.data[i]);
            bool const is_item = item->type == GUMBO_NODE_ELEMENT && item->v.element.tag == GUMBO_TAG_LI;
            steps.push_back({.kind = Step::ListItem, .node = item, .number = is_item && ordered ? ++number : 0});
        }
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            push(*it);
    }

    void table(GumboNode const* node) {
        block_break();
        push({Step::BlockEnd});
        std::vector<GumboNode const*> rows;
        collect_rows(node, rows);
        for (std::size_t i = rows.size(); i > 0; --i)
            push({.kind = Step::TableRow, .node = rows[i - 1], .first = i == 1});
    }

    void row(Step const& step) {
        new_line();
        m_out += '|';
        std::vector<GumboNode const*> cells;
        auto const& list = step.node->v.element.children;
        for (unsigned i = 0; i < list.length; ++i) {
            auto const* cell = static_cast<GumboNode const*>(list.data[i]);
            if (cell->type == GUMBO_NODE_ELEMENT &&
                (cell->v.element.tag == GUMBO_TAG_TD || cell->v.element.tag == GUMBO_TAG_TH))
                cells.push_back(cell);
        }
        push({.kind = Step::TableRowEnd, .number = static_cast<int>(cells.size()), .first = step.first});
        for (std::size_t i = cells.size(); i > 0; --i)
            push({.kind = Step::TableCell, .node = cells[i - 1]});
    }

    static void collect_rows(GumboNode const* node, std::vector<GumboNode const*>& rows) {
        auto const& list = node->v.element.children;
        for (unsigned i = 0; i < list.length; ++i) {
            auto const* child = static_cast<GumboNode const*>(list.data[i]);
            if (child->type != GUMBO_NODE_ELEMENT) continue;
            if (child->v.element.tag == GUMBO_TAG_TR) {
                rows.push_back(child);
            } else if (child->v.element.tag == GUMBO_TAG_THEAD || child->v.element.tag == GUMBO_TAG_TBODY ||
                       child->v.element.tag == GUMBO_TAG_TFOOT) {
                collect_rows(child, rows);
            }
        }
    }

    void element(GumboNode const* node) {
        switch (node->v.element.tag) {
            case GUMBO_TAG_HEAD:
            case GUMBO_TAG_SCRIPT:
            case GUMBO_TAG_STYLE:
            case GUMBO_TAG_NOSCRIPT:
            case GUMBO_TAG_TEMPLATE:
            case GUMBO_TAG_IFRAME:
            case GUMBO_TAG_SVG:
            case GUMBO_TAG_MATH:
            case GUMBO_TAG_SELECT:
            case GUMBO_TAG_BUTTON:
            case GUMBO_TAG_INPUT:
            case GUMBO_TAG_TEXTAREA:
                return;
            case GUMBO_TAG_H1:
            case GUMBO_TAG_H2:
            case GUMBO_TAG_H3:
            case GUMBO_TAG_H4:
            case GUMBO_TAG_H5:
            case GUMBO_TAG_H6: {
                block_break();
                auto const level = static_cast<std::size_t>(node->v.element.tag - GUMBO_TAG_H1) + 1;
                m_out.append(std::string(level, '#')).append(" ");
                push({Step::BlockEnd});
                push_children(node);
                return;
            }
            case GUMBO_TAG_P:
            case GUMBO_TAG_DIV:
            case GUMBO_TAG_SECTION:
            case GUMBO_TAG_ARTICLE:
            case GUMBO_TAG_MAIN:
            case GUMBO_TAG_HEADER:
            case GUMBO_TAG_FOOTER:
            case GUMBO_TAG_NAV:
            case GUMBO_TAG_ASIDE:
            case GUMBO_TAG_FIGURE:
            case GUMBO_TAG_FIGCAPTION:
            case GUMBO_TAG_ADDRESS:
            case GUMBO_TAG_DL:
            case GUMBO_TAG_FORM:
            case GUMBO_TAG_FIELDSET:
            case GUMBO_TAG_DETAILS:
            case GUMBO_TAG_SUMMARY:
                block_break();
                push({Step::BlockEnd});
                push_children(node);
                return;
            case GUMBO_TAG_DT:
            case GUMBO_TAG_DD:
                new_line();
                push_children(node);
                return;
            case GUMBO_TAG_BLOCKQUOTE:
                block_break();
                m_prefix += "> ";
                m_out += "> ";
                push({Step::QuoteEnd});
                push_children(node);
                return;
            case GUMBO_TAG_UL:
                list(node, false);
                return;
            case GUMBO_TAG_OL:
                list(node, true);
                return;
            case GUMBO_TAG_LI:  // outside a list
                new_line();
                m_out += "- ";
                push_children(node);
                return;
            case GUMBO_TAG_PRE:
                block_break();
                m_out += "```";
                new_line();
                ++m_pre;
                push({Step::PreEnd});
                push_children(node);
                return;
            case GUMBO_TAG_CODE:
                if (m_pre > 0) {
                    push_children(node);
                } else {
                    wrapped(node, "`");
                }
                return;
            case GUMBO_TAG_STRONG:
            case GUMBO_TAG_B:
                wrapped(node, "**");
                return;
            case GUMBO_TAG_EM:
            case GUMBO_TAG_I:
                wrapped(node, "*");
                return;
            case GUMBO_TAG_DEL:
            case GUMBO_TAG_S:
                wrapped(node, "~~");
                return;
            case GUMBO_TAG_BR:
                new_line();
                return;
            case GUMBO_TAG_HR:
                block_break();
                m_out += "---";
                block_break();
                return;
            case GUMBO_TAG_A: {
                char const* href = attribute(node, "href");
                if (href == nullptr || *href == '\0' || m_pre > 0) {
                    push_children(node);
                    return;
                }
                m_out += '[';
                push({.kind = Step::LinkEnd, .text = href});
                push_children(node);
                return;
            }
            case GUMBO_TAG_IMG: {
                char const* src = attribute(node, "src");
                if (src == nullptr || *src == '\0') return;
                char const* alt = attribute(node, "alt");
                m_out.append("![").append(alt != nullptr ? alt : "").append("](").append(src).append(")");
                return;
            }
            case GUMBO_TAG_TABLE:
                table(node);
                return;
            default:
                push_children(node);
                return;
        }
    }

    std::optional<Deadline> m_deadline;
    bool m_stopped = false;
    std::vector<Step> m_steps;
    std::string m_out;
    std::string m_prefix;  // "> " per open block quote
    int m_pre = 0;
    int m_list_depth = 0;
};

}  // namespace

std::string strip_active_elements(std::string_view html) {
    auto const& patterns = removal_patterns();
    std::string text(html);
    RE2::GlobalReplace(&text, patterns.script, "");
    RE2::GlobalReplace(&text, patterns.style, "");
    RE2::GlobalReplace(&text, patterns.noscript, "");
    return text;
}

Markdown html_to_markdown(std::string_view html, std::optional<Deadline> deadline) {
    Markdown result;
    // Each step leaves time for the next: the pass before the parse takes at most half of what is
    // left, and gumbo, which cannot be stopped once started, only as much as its slowest input
    // would parse in half the rest, the other half being the writer's.
    std::optional<Deadline> bound_by;
    if (deadline) bound_by = Clock::now() + (*deadline - Clock::now()) / 2;
    auto bounded = NestingBound(bound_by).run(html, result.truncated);
    if (deadline) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        auto const allowed = left <= 0 ? std::size_t{0} : static_cast<std::size_t>(left) * kWorstParseBytesPerMs / 2;
        if (bounded.size() > allowed) {
            std::size_t cut = allowed;
            while (cut > 0 && (static_cast<unsigned char>(bounded[cut]) & 0xC0U) == 0x80U)
                --cut;
            bounded.resize(cut);
            result.truncated = true;
        }
    }
    GumboOptions options = kGumboDefaultOptions;
    // Every parse error would be kept, with its copy of the text around it.
    options.max_errors = 0;
    GumboOutput* output = gumbo_parse_with_options(&options, bounded.data(), bounded.size());
    MarkdownWriter writer(deadline);
    writer.write(output->document);
    gumbo_destroy_output(&options, output);
    result.truncated = result.truncated || writer.stopped();
    result.text = writer.finish();
    return result;
}

std::string html_to_markdown(std::string_view html) { return html_to_markdown(html, std::nullopt).text; }

}  // namespace tavro::web
