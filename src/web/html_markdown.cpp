#include "web/html_markdown.hpp"

#include <gumbo.h>
#include <re2/re2.h>

#include <string>
#include <vector>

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

class MarkdownWriter {
public:
    std::string finish() {
        while (!m_out.empty() && (m_out.back() == '\n' || m_out.back() == ' '))
            m_out.pop_back();
        return m_out;
    }

    void node(GumboNode const* node) {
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
                children(node);
                return;
            default:
                return;
        }
    }

private:
    void children(GumboNode const* node) {
        auto const& list = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
        for (unsigned i = 0; i < list.length; ++i)
            this->node(static_cast<GumboNode const*>(list.data[i]));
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

    void wrapped(GumboNode const* node, std::string_view mark) {
        m_out.append(mark);
        children(node);
        trim_trailing_blanks();
        m_out.append(mark);
    }

    void list(GumboNode const* node, bool ordered) {
        block_break();
        ++m_list_depth;
        int number = 0;
        auto const& items = node->v.element.children;
        for (unsigned i = 0; i < items.length; ++i) {
            auto const* item = static_cast<GumboNode const*>(items.data[i]);
            if (item->type != GUMBO_NODE_ELEMENT || item->v.element.tag != GUMBO_TAG_LI) {
                this->node(item);
                continue;
            }
            new_line();
            m_out.append(std::string(static_cast<std::size_t>(2 * (m_list_depth - 1)), ' '));
            m_out.append(ordered ? std::to_string(++number) + ". " : std::string("- "));
            children(item);
        }
        --m_list_depth;
        block_break();
    }

    void table(GumboNode const* node) {
        block_break();
        std::vector<GumboNode const*> rows;
        collect_rows(node, rows);
        bool first = true;
        for (auto const* row : rows) {
            new_line();
            m_out += '|';
            std::size_t cells = 0;
            auto const& list = row->v.element.children;
            for (unsigned i = 0; i < list.length; ++i) {
                auto const* cell = static_cast<GumboNode const*>(list.data[i]);
                if (cell->type != GUMBO_NODE_ELEMENT ||
                    (cell->v.element.tag != GUMBO_TAG_TD && cell->v.element.tag != GUMBO_TAG_TH))
                    continue;
                m_out += ' ';
                children(cell);
                trim_trailing_blanks();
                m_out += " |";
                ++cells;
            }
            if (first && cells > 0) {
                new_line();
                m_out += '|';
                for (std::size_t i = 0; i < cells; ++i)
                    m_out += " --- |";
            }
            first = false;
        }
        block_break();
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
                children(node);
                block_break();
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
                children(node);
                block_break();
                return;
            case GUMBO_TAG_DT:
            case GUMBO_TAG_DD:
                new_line();
                children(node);
                return;
            case GUMBO_TAG_BLOCKQUOTE: {
                block_break();
                m_prefix += "> ";
                m_out += "> ";
                children(node);
                drop_trailing_break();
                m_prefix.resize(m_prefix.size() - 2);
                block_break();
                return;
            }
            case GUMBO_TAG_UL:
                list(node, false);
                return;
            case GUMBO_TAG_OL:
                list(node, true);
                return;
            case GUMBO_TAG_LI:  // outside a list
                new_line();
                m_out += "- ";
                children(node);
                return;
            case GUMBO_TAG_PRE:
                block_break();
                m_out += "```";
                new_line();
                ++m_pre;
                children(node);
                --m_pre;
                if (!m_out.empty() && m_out.back() != '\n') new_line();
                m_out += "```";
                block_break();
                return;
            case GUMBO_TAG_CODE:
                if (m_pre > 0) {
                    children(node);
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
                    children(node);
                    return;
                }
                m_out += '[';
                children(node);
                trim_trailing_blanks();
                m_out.append("](").append(href).append(")");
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
                children(node);
                return;
        }
    }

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

std::string html_to_markdown(std::string_view html) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    MarkdownWriter writer;
    writer.node(output->document);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return writer.finish();
}

}  // namespace tavro::web
