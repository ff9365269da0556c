/*
 * Pulls the command strings out of a JSON settings text and works out, without running anything,
 * which programs and script files a shell would start for each. A lexer splits a command into
 * words, separators and redirections, and each stretch between separators is then reduced to its
 * program and, for an interpreter, its script. Substitutions and inline shell code go through the
 * same steps again, so the lexer and run_words call each other, with a nesting count to stop them.
 * A word whose value depends on something other than the project or home folder is marked unknown
 * and is not reported.
 */
#include "sandbox/hook_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavro::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxCommandNesting = 8;  // command substitutions within one another

bool is_shell_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// A newline belongs here and not among the blanks, because it ends a command as ";" does.
bool is_shell_operator(char c) {
    return c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}
bool is_shell_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_shell_name_char(char c) { return is_shell_name_start(c) || (c >= '0' && c <= '9'); }
bool is_project_variable(std::string_view name) { return name == "CLAUDE_PROJECT_DIR" || name == "GEMINI_PROJECT_DIR"; }

// Words that may stand before a command without being its program. simple_command asks this of
// unquoted words, since a quoted "if" is an ordinary program name to the shell.
bool is_shell_keyword(std::string_view word) {
    static constexpr std::array<std::string_view, 16> kKeywords{"if",     "then",     "else",  "elif", "fi",   "do",
                                                                "done",   "while",    "until", "for",  "case", "esac",
                                                                "select", "function", "!",     "{"};
    return word == "}" || word == "time" || std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

// A keyword after which the words up to the next separator run nothing (`for x in a b`).
bool opens_word_list(std::string_view word) {
    return word == "for" || word == "case" || word == "select" || word == "function";
}

// One piece of a command line. Separator and Redirect carry no text, as run_words needs just their
// position; the flags matter for a Word.
struct ShellToken {
    enum class Kind { Word, Separator, Redirect } kind = Kind::Word;
    std::string text;
    bool quoted = false;      // a part was quoted or escaped
    bool unknown = false;     // holds another expansion, a substitution or a glob
    bool assignment = false;  // NAME=... with the name unquoted
};

// Where the parenthesis that `open` (just past "(") closes lies, quotes and escapes honoured.
std::size_t closing_parenthesis(std::string_view s, std::size_t at) {
    // Starts at 1 for the parenthesis already passed. In "a (b) c) d" the depth goes 1, 2, 1, 0
    // and the answer is index 7; with no match it is the length of the text.
    int depth = 1;
    while (at < s.size()) {
        char const c = s[at];
        if (c == '\\') {
            at += 2;
            continue;
        }
        if (c == '\'' || c == '"') {
            auto const close = s.find(c, at + 1);
            if (close == std::string_view::npos) return s.size();
            at = close + 1;
            continue;
        }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return at;
        ++at;
    }
    return s.size();
}

// A single pass over one command: m_at moves forward through every method, so tokens() yields its
// list once per object. The words run inside substitutions go to the caller's `nested` vector and
// not into the tokens. The texts are held as views and must outlive the lexer.
class ShellLexer {
public:
    ShellLexer(std::string_view s, std::string_view project, std::string_view home, int nesting,
               std::vector<RunWord>& nested)
        : m_s(s), m_project(project), m_home(home), m_nesting(nesting), m_nested(nested) {}

    std::vector<ShellToken> tokens() {
        std::vector<ShellToken> tokens;
        while (m_at < m_s.size()) {
            char const c = m_s[m_at];
            if (is_shell_blank(c)) {
                ++m_at;
            } else if (c == '#') {
                // Reached at the start of a token, so the "#" in "a#b" stays part of its word. The
                // newline is left in place to become a separator, or the next line would join this
                // command.
                auto const end = m_s.find('\n', m_at);
                m_at = end == std::string_view::npos ? m_s.size() : end;
            } else if ((c == '<' || c == '>') && m_at + 1 < m_s.size() && m_s[m_at + 1] == '(') {
                // A process substitution runs its command.
                substitution(m_at + 2);
            } else if (c == '<' || c == '>' || (c == '&' && m_at + 1 < m_s.size() && m_s[m_at + 1] == '>')) {
                // Takes the whole operator as one token. In "2>&1" the "2" is dropped as a
                // descriptor, ">&" becomes one Redirect and "1" its target; left by itself, the
                // "&" would split the command in two.
                ++m_at;
                while (m_at < m_s.size() && (m_s[m_at] == '<' || m_s[m_at] == '>' || m_s[m_at] == '&' ||
                                             m_s[m_at] == '|' || m_s[m_at] == '-'))
                    ++m_at;
                tokens.push_back(ShellToken{.kind = ShellToken::Kind::Redirect, .text = {}});
            } else if (is_shell_operator(c)) {
                // One token for each character: "&&" gives two separators, and the empty command
                // between them reports nothing.
                ++m_at;
                tokens.push_back(ShellToken{.kind = ShellToken::Kind::Separator, .text = {}});
            } else {
                // The digits must touch the operator: in "echo 2 >f" the blank ends the word
                // first, so "2" stays an argument.
                auto word = this->word();
                // The descriptor of a redirection ("2>"), not a word.
                bool const descriptor =
                    m_at < m_s.size() && (m_s[m_at] == '<' || m_s[m_at] == '>') && !word.quoted && !word.text.empty() &&
                    std::all_of(word.text.begin(), word.text.end(), [](char d) { return d >= '0' && d <= '9'; });
                if (!descriptor) tokens.push_back(std::move(word));
            }
        }
        return tokens;
    }

private:
    // Reads up to the next unquoted blank or operator. Quoted, escaped and plain parts that touch
    // make one word, so a'b c'd is "ab cd".
    ShellToken word() {
        ShellToken word;
        bool plain = true;  // nothing quoted, escaped or expanded yet: NAME= makes an assignment
        char const first = m_s[m_at];
        // A "~" stands for the home folder when it is the whole word or comes before "/"; the rest
        // is appended by the loop below. With home "/h", "~/x" becomes "/h/x".
        if (first == '~' && (m_at + 1 == m_s.size() || m_s[m_at + 1] == '/' || is_shell_blank(m_s[m_at + 1]) ||
                             is_shell_operator(m_s[m_at + 1]))) {
            if (m_home.empty()) word.unknown = true;
            word.text = m_home;
            plain = false;
            ++m_at;
        } else if (first == '~') {
            word.unknown = true;  // another user's home
        }
        while (m_at < m_s.size()) {
            char const c = m_s[m_at];
            if (is_shell_blank(c) || is_shell_operator(c)) break;
            if (c == '\'') {
                auto const close = m_s.find('\'', m_at + 1);
                if (close == std::string_view::npos) {
                    word.unknown = true;  // the shell refuses an unterminated quote
                    m_at = m_s.size();
                    break;
                }
                word.text.append(m_s.substr(m_at + 1, close - m_at - 1));
                word.quoted = true;
                plain = false;
                m_at = close + 1;
            } else if (c == '"') {
                word.quoted = true;
                plain = false;
                ++m_at;
                while (m_at < m_s.size() && m_s[m_at] != '"') {
                    char const q = m_s[m_at];
                    // Within double quotes a backslash escapes just these five characters and is
                    // otherwise kept as text. Before a newline, both disappear.
                    if (q == '\\' && m_at + 1 < m_s.size() &&
                        std::string_view("$`\"\\\n").find(m_s[m_at + 1]) != std::string_view::npos) {
                        if (m_s[m_at + 1] != '\n') word.text.push_back(m_s[m_at + 1]);
                        m_at += 2;
                    } else if (q == '$') {
                        expansion(word);
                    } else if (q == '`') {
                        backquote(word);
                    } else {
                        word.text.push_back(q);
                        ++m_at;
                    }
                }
                if (m_at == m_s.size()) {
                    word.unknown = true;
                    break;
                }
                ++m_at;
            } else if (c == '\\') {
                // A backslash before a newline joins the lines and adds nothing to the word.
                if (m_at + 1 < m_s.size() && m_s[m_at + 1] != '\n') {
                    word.text.push_back(m_s[m_at + 1]);
                    word.quoted = true;
                    plain = false;
                }
                m_at += 2;
            } else if (c == '$') {
                plain = false;
                expansion(word);
            } else if (c == '`') {
                plain = false;
                backquote(word);
            } else {
                // The file names a glob matches are not known here, so the text no longer tells
                // what would run. Quoted ones do not reach this branch.
                if (c == '*' || c == '?') word.unknown = true;
                // Just the first "=" can make an assignment, and a valid name must stand before
                // it: "A=b=c" is one, while "a/b=c" is not.
                if (c == '=' && plain && !word.text.empty() && is_shell_name_start(word.text.front()) &&
                    std::all_of(word.text.begin(), word.text.end(), is_shell_name_char))
                    word.assignment = true;
                if (c == '=') plain = false;
                word.text.push_back(c);
                ++m_at;
            }
        }
        // The backslash branch steps two characters and can pass the end when the text finishes
        // with one.
        m_at = std::min(m_at, m_s.size());
        return word;
    }

    // At "$": a project variable is replaced; anything else makes the word unknown.
    void expansion(ShellToken& word) {
        auto const next = m_at + 1 < m_s.size() ? m_s[m_at + 1] : '\0';
        if (next == '{') {
            auto const close = m_s.find('}', m_at + 2);
            if (close == std::string_view::npos) {
                word.unknown = true;
                m_at = m_s.size();
                return;
            }
            // The braces must hold the bare name: "${CLAUDE_PROJECT_DIR}" is replaced, but
            // "${CLAUDE_PROJECT_DIR:-x}" makes the word unknown.
            if (is_project_variable(m_s.substr(m_at + 2, close - m_at - 2))) {
                word.text.append(m_project);
            } else {
                word.unknown = true;
            }
            m_at = close + 1;
        } else if (next == '(') {
            word.unknown = true;
            if (m_at + 2 < m_s.size() && m_s[m_at + 2] == '(') {
                // The search starts inside both parentheses and the 2 steps over both closing
                // ones: in "$((1+2))" the first is at index 6, so reading goes on at 8.
                m_at = std::min(m_s.size(), closing_parenthesis(m_s, m_at + 3) + 2);  // arithmetic
            } else {
                substitution(m_at + 2);
            }
        } else if (is_shell_name_start(next)) {
            auto end = m_at + 1;
            while (end < m_s.size() && is_shell_name_char(m_s[end]))
                ++end;
            if (is_project_variable(m_s.substr(m_at + 1, end - m_at - 1))) {
                word.text.append(m_project);
            } else {
                word.unknown = true;
            }
            m_at = end;
        } else if ((next >= '0' && next <= '9') || std::string_view("@*#?$!-").find(next) != std::string_view::npos) {
            // These parameters are one character long, so "$1" and the "$" before it end here:
            // "$12" is "$1" followed by the text "2".
            word.unknown = true;
            m_at += 2;
        } else {
            // A "$" that opens no expansion, such as one at the end of the text or before "/", is
            // an ordinary character.
            word.text.push_back('$');
            ++m_at;
        }
    }

    // At a "$(" or "<(" whose text starts at `begin`: the command inside runs too.
    void substitution(std::size_t begin) {
        // An unclosed substitution runs to the end of the text; the clamp below then keeps m_at
        // within it.
        auto const close = closing_parenthesis(m_s, begin);
        nested(m_s.substr(begin, close - begin));
        m_at = std::min(m_s.size(), close + 1);
    }

    void backquote(ShellToken& word) {
        word.unknown = true;
        std::string inner;
        auto at = m_at + 1;
        while (at < m_s.size() && m_s[at] != '`') {
            // One level of escaping is removed here, so an escaped backquote opens a substitution
            // of its own when the inner text is read: `a \`b\`` hands on a `b`.
            if (m_s[at] == '\\' && at + 1 < m_s.size() &&
                std::string_view("$`\\").find(m_s[at + 1]) != std::string_view::npos)
                ++at;
            inner.push_back(m_s[at]);
            ++at;
        }
        nested(inner);
        m_at = std::min(m_s.size(), at + 1);
    }

    void nested(std::string_view command);

    std::string_view m_s;
    std::string_view m_project;
    std::string_view m_home;
    int m_nesting;
    std::vector<RunWord>& m_nested;
    std::size_t m_at = 0;
};

// Drops the folder and any trailing version, so "/usr/bin/python3.11" compares as "python".
std::string_view program_name(std::string_view program) {
    auto const slash = program.rfind('/');
    auto name = slash == std::string_view::npos ? program : program.substr(slash + 1);
    while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.'))
        name.remove_suffix(1);
    return name;
}

bool is_shell(std::string_view program) {
    static constexpr std::array<std::string_view, 7> kShells{"sh", "bash", "dash", "zsh", "ksh", "mksh", "fish"};
    return std::find(kShells.begin(), kShells.end(), program_name(program)) != kShells.end();
}

bool is_inline_code_option(std::string_view program, std::string_view option) {
    if (is_shell(program)) {
        // "-c", alone or among other single-letter options ("-ec"); "-e" is errexit there.
        return option == "--command" ||
               (option.size() > 1 && option[1] != '-' && option.find('c') != std::string_view::npos);
    }
    // For the other interpreters the option has to match as a whole; letters grouped behind one
    // dash are not taken apart.
    static constexpr std::array<std::string_view, 9> kInline{"-c", "-e",     "-E",      "-m",       "-p",
                                                             "-r", "--eval", "--print", "--command"};
    return std::find(kInline.begin(), kInline.end(), option) != kInline.end();
}

void run_words(std::string_view command, std::string_view project, std::string_view home, int nesting,
               std::vector<RunWord>& out);

// Handles the words of one command, with separators and redirections already gone. It steps over
// keywords, assignments and prefixes to find the program, then looks for the script if the program
// takes one. "FOO=1 env -i python3 -u a.py b" reports "python3" as the command word and "a.py" as
// its script; "b" is an argument and is left out.
void simple_command(std::vector<ShellToken> const& words, std::string_view project, std::string_view home, int nesting,
                    std::vector<RunWord>& out) {
    std::size_t i = 0;
    while (i < words.size() && !words[i].quoted && !words[i].unknown && is_shell_keyword(words[i].text)) {
        // The loop's body is not lost: in "for x in a; do b; done" the separator makes "do b" a
        // command of its own, and "do" is stepped over.
        if (opens_word_list(words[i].text)) return;
        ++i;
    }
    while (i < words.size() && words[i].assignment)
        ++i;
    // Prefixes may follow one another, each with its options and NAME=value words: "exec env A=1
    // node x.js" arrives at "node".
    while (i < words.size() && !words[i].unknown && is_command_prefix(words[i].text)) {
        ++i;
        while (i < words.size() && (words[i].text.starts_with('-') || words[i].text.find('=') != std::string::npos))
            ++i;
    }
    if (i == words.size() || words[i].unknown) return;
    auto const& program = words[i].text;
    out.push_back(RunWord{.text = program, .command_word = true});
    // These two read a file into the running shell, so their first argument is a script although
    // they are no interpreter.
    bool const reads_script = program == "source" || program == ".";
    if (!reads_script && !is_script_interpreter(program)) return;
    auto const name = program_name(program);
    bool subcommand_seen = false;
    for (auto j = i + 1; j < words.size(); ++j) {
        auto const& word = words[j];
        // An unknown word might be the script or an option, so nothing after it can be identified.
        // The program itself is already reported.
        if (word.unknown) return;
        if (word.text.starts_with('-') && word.text.size() > 1) {
            // With inline code the words that follow are no script file, hence the return below.
            // "bash -c 'node a.js'" reports "bash", then "node" and "a.js" from the inner command.
            if (!reads_script && is_inline_code_option(program, word.text)) {
                // A shell's inline code is a command of its own.
                if (is_shell(program) && j + 1 < words.size() && !words[j + 1].unknown)
                    run_words(words[j + 1].text, project, home, nesting + 1, out);
                return;
            }
            continue;
        }
        // In "deno run a.ts" the script comes after the subcommand. The flag lets this happen
        // once, so in "bun run run" the second "run" is reported.
        if ((name == "deno" || name == "bun") && word.text == "run" && !subcommand_seen) {
            subcommand_seen = true;
            continue;
        }
        // The first plain word is the script; the ones after it are its arguments.
        out.push_back(RunWord{.text = word.text, .command_word = false});
        return;
    }
}

void run_words(std::string_view command, std::string_view project, std::string_view home, int nesting,
               std::vector<RunWord>& out) {
    // The outermost command has nesting 0, so levels 0 to 8 are read and anything deeper adds no
    // words. This is what ends the recursion through substitutions and inline code.
    if (nesting > kMaxCommandNesting) return;
    // Kept apart because the lexer fills it before any command here is examined. Appending it last
    // puts a command's own words first: "echo $(cat a)" gives "echo", then "cat".
    std::vector<RunWord> nested;
    auto const tokens = ShellLexer(command, project, home, nesting, nested).tokens();
    std::vector<ShellToken> words;
    // The word after a redirection is a file name wherever it stands: in ">log node a.js" the word
    // "log" is dropped and "node" becomes the program.
    bool redirect_target = false;
    for (auto const& token : tokens) {
        switch (token.kind) {
            case ShellToken::Kind::Redirect:
                redirect_target = true;
                break;
            case ShellToken::Kind::Separator:
                simple_command(words, project, home, nesting, out);
                words.clear();
                redirect_target = false;
                break;
            case ShellToken::Kind::Word:
                if (!redirect_target) words.push_back(token);
                redirect_target = false;
                break;
        }
    }
    // The last command has no separator after it, so it is still waiting in `words`.
    simple_command(words, project, home, nesting, out);
    out.insert(out.end(), std::make_move_iterator(nested.begin()), std::make_move_iterator(nested.end()));
}

// Defined here because it needs run_words, which itself builds a lexer. The words land in the
// vector of the run_words call that made this lexer.
void ShellLexer::nested(std::string_view command) { run_words(command, m_project, m_home, m_nesting + 1, m_nested); }

// Every "command" string at any depth of `value`.
Result<void> nested_commands(nlohmann::json const& value, std::vector<std::string>& commands);

// Both limits fail the whole reading instead of skipping the command, so a caller does not mistake
// a cut list for a full one.
Result<void> take_command(std::string const& command, std::vector<std::string>& commands) {
    if (command.size() > kMaxCommandBytes)
        return fail(fmt::format("a command is longer than {} bytes", kMaxCommandBytes));
    if (commands.size() == kMaxSettingsCommands)
        return fail(fmt::format("it names more than {} commands", kMaxSettingsCommands));
    commands.push_back(command);
    return {};
}

Result<void> nested_commands(nlohmann::json const& value, std::vector<std::string>& commands) {
    if (value.is_object()) {
        for (auto const& [key, member] : value.items()) {
            // A "command" member that is not a string is searched like any other, so strings below
            // it are still found.
            if (key == "command" && member.is_string()) {
                TRY(take_command(member.get_ref<std::string const&>(), commands));
            } else {
                TRY(nested_commands(member, commands));
            }
        }
    } else if (value.is_array()) {
        for (auto const& element : value)
            TRY(nested_commands(element, commands));
    }
    return {};
}

}  // namespace

// Every shell in is_shell has to be listed here too: simple_command leaves before it looks for
// inline code when this answers false.
bool is_script_interpreter(std::string_view program) {
    static constexpr std::array<std::string_view, 20> kInterpreters{
        "sh",  "bash", "dash",    "zsh",    "ksh",  "mksh", "fish", "node", "nodejs", "deno",
        "bun", "tsx",  "ts-node", "python", "pypy", "ruby", "perl", "php",  "lua",    "pwsh"};
    auto const name = program_name(program);
    return std::find(kInterpreters.begin(), kInterpreters.end(), name) != kInterpreters.end();
}

bool is_command_prefix(std::string_view program) {
    return program == "env" || program == "exec" || program == "command" || program == "builtin" || program == "nohup";
}

std::vector<RunWord> command_run_words(std::string_view command, std::string_view project, std::string_view home) {
    std::vector<RunWord> out;
    // An oversized command yields an empty list, the same answer as one with nothing identifiable.
    // settings_commands refuses that length with an error.
    if (command.size() > kMaxCommandBytes) return out;
    run_words(command, project, home, 0, out);
    return out;
}

// The size is checked before the parser sees the text. A document that is not an object names no
// commands and succeeds with an empty list; a parse error or a passed limit is a failure.
Result<std::vector<std::string>> settings_commands(std::string_view text) {
    if (text.size() > kMaxSettingsBytes) return fail(fmt::format("it is larger than {} bytes", kMaxSettingsBytes));
    auto document = parse_strict(text);
    if (!document) return fail(document.error().message);
    auto const& root = document->root();
    std::vector<std::string> commands;
    if (!root.is_object()) return commands;
    if (auto const hooks = root.find("hooks"); hooks != root.end()) TRY(nested_commands(*hooks, commands));
    if (auto const status = root.find("statusLine"); status != root.end() && status->is_object()) {
        if (auto const command = status->find("command"); command != status->end() && command->is_string())
            TRY(take_command(command->get_ref<std::string const&>(), commands));
    }
    // Under these root keys the value itself is the command, with no "command" member around it.
    for (auto const* helper : {"apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "otelHeadersHelper"}) {
        if (auto const command = root.find(helper); command != root.end() && command->is_string())
            TRY(take_command(command->get_ref<std::string const&>(), commands));
    }
    return commands;
}

Result<std::string> read_settings_file(fs::path const& file) {
    auto const failed = [](int error) { return fail(std::error_code(error, std::generic_category()).message()); };
    // O_NOFOLLOW refuses a link as the last part of the path. O_NONBLOCK keeps the open from
    // waiting for a writer when the path is a FIFO, which the check below then rejects.
    int const fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    struct stat info{};
    // Asks the open descriptor and not the path, so the file examined is the one read even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail("it is not a regular file");
    }
    std::string text;
    std::array<char, 16384> buffer{};
    for (;;) {
        auto const got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first because close may overwrite errno.
            int const error = errno;
            ::close(fd);
            return failed(error);
        }
        if (got == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
        // Counts the bytes really read, so a file that grows meanwhile is still stopped, at most
        // one buffer past the limit.
        if (text.size() > kMaxSettingsBytes) {
            ::close(fd);
            return fail(fmt::format("it is larger than {} bytes", kMaxSettingsBytes));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace tavro::sandbox
