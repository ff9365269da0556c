// A coding CLI's settings file and the shell commands it runs (`sandbox/hook_commands.cpp`). The
// settings' commands are exactly those a walk of the target's own over nlohmann's reading finds,
// within the bounds, or the text is refused with a reason. Commands built from the input's words,
// each quoted one of four ways (bare where that is safe, single quotes, double quotes, a backslash
// before every byte), some behind a project variable, and joined by any separator with
// redirections between, run exactly the words a reference works out from the words themselves.
// The raw input read as a command never yields more words than it has bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "sandbox/hook_commands.hpp"

namespace {

namespace sb = tavro::sandbox;

constexpr std::string_view kProject = "/fuzz/project";

void reference_commands(nlohmann::json const& value, std::vector<std::string>& out) {
    if (value.is_object()) {
        for (auto const& [key, member] : value.items()) {
            if (key == "command" && member.is_string()) {
                out.push_back(member.get<std::string>());
            } else {
                reference_commands(member, out);
            }
        }
    } else if (value.is_array()) {
        for (auto const& element : value)
            reference_commands(element, out);
    }
}

void check_settings(std::string_view text) {
    auto const commands = sb::settings_commands(text);
    auto const parsed = nlohmann::json::parse(text, nullptr, false);
    if (!commands) {
        FUZZ_CHECK(!commands.error().message.empty(), text);
        return;
    }
    FUZZ_CHECK(!parsed.is_discarded(), text);
    std::vector<std::string> expected;
    if (parsed.is_object()) {
        if (parsed.contains("hooks")) reference_commands(parsed["hooks"], expected);
        if (parsed.contains("statusLine") && parsed["statusLine"].is_object() &&
            parsed["statusLine"].contains("command") && parsed["statusLine"]["command"].is_string())
            expected.push_back(parsed["statusLine"]["command"].get<std::string>());
        for (auto const* helper : {"apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "otelHeadersHelper"})
            if (parsed.contains(helper) && parsed[helper].is_string())
                expected.push_back(parsed[helper].get<std::string>());
    }
    FUZZ_CHECK(*commands == expected, text);
    FUZZ_CHECK(commands->size() <= sb::kMaxSettingsCommands, text);
    for (auto const& command : *commands)
        FUZZ_CHECK(command.size() <= sb::kMaxCommandBytes, text);
}

bool bare_safe(std::string const& word) {
    static constexpr std::string_view kKeywords[] = {"if",     "then",     "else",  "elif", "fi",   "do",
                                                     "done",   "while",    "until", "for",  "case", "esac",
                                                     "select", "function", "!",     "{",    "}",    "time"};
    for (auto const keyword : kKeywords)
        if (word == keyword) return false;
    if (word.empty() || word.front() == '~' || word.front() == '#') return false;
    for (char c : word) {
        bool const safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '/' || c == '_' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%';
        if (!safe) return false;
    }
    return true;
}

std::string quoted(std::string const& word, unsigned style) {
    if (word.find('\n') != std::string::npos) style = 1;  // a backslash before a line break joins lines
    if (style == 0 && !bare_safe(word)) style = 1;
    std::string out;
    switch (style) {
        case 0:
            return word;
        case 1:
            out = "'";
            for (char c : word)
                out += c == '\'' ? std::string("'\\''") : std::string(1, c);
            return out + "'";
        case 2:
            out = "\"";
            for (char c : word) {
                if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
                out += c;
            }
            return out + "\"";
        default:
            for (char c : word) {
                out += '\\';
                out += c;
            }
            return out;
    }
}

// What a simple command of these (unquoted-free, option-free) words runs.
void reference_runs(std::vector<std::string> const& words, std::vector<sb::RunWord>& out) {
    std::size_t i = 0;
    while (i < words.size() && sb::is_command_prefix(words[i]))
        ++i;
    if (i == words.size()) return;
    out.push_back({words[i], true});
    bool const reads_script = words[i] == "source" || words[i] == ".";
    if (!reads_script && !sb::is_script_interpreter(words[i])) return;
    auto j = i + 1;
    auto const slash = words[i].rfind('/');
    auto name = words[i].substr(slash == std::string::npos ? 0 : slash + 1);
    while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.'))
        name.pop_back();
    if ((name == "deno" || name == "bun") && j < words.size() && words[j] == "run") ++j;
    if (j < words.size()) out.push_back({words[j], false});
}

void check_built_command(std::string_view input) {
    // Segments at 0x01, words at 0x00; a word may not start with "-" nor hold "=" (options and
    // environment assignments are the reader's own rules, tested by its table).
    std::vector<std::vector<std::string>> segments(1);
    std::string word;
    auto const end_word = [&] {
        if (!word.empty()) segments.back().push_back(word);
        word.clear();
    };
    for (char c : input) {
        if (c == '\x01') {
            end_word();
            segments.emplace_back();
        } else if (c == '\0') {
            end_word();
        } else {
            if (c == '=' || (c == '-' && word.empty())) c = '_';
            word.push_back(c);
        }
    }
    end_word();
    static constexpr std::string_view kSeparators[] = {" ; ", " && ", " || ", " | ", "\n", " & ", ";", "|"};
    static constexpr std::string_view kRedirections[] = {"",     " > 'a file'", " 2>&1",
                                                         " <in", " >>\"$LOG\"", " &>/dev/null"};
    std::string command;
    std::vector<sb::RunWord> expected;
    unsigned salt = static_cast<unsigned>(input.size());
    for (std::size_t s = 0; s < segments.size(); ++s) {
        auto words = segments[s];
        if (s > 0) command += kSeparators[(salt + s) % std::size(kSeparators)];
        for (std::size_t w = 0; w < words.size(); ++w) {
            salt = salt * 31 + static_cast<unsigned char>(words[w].front()) + static_cast<unsigned>(w);
            if (w > 0) command += ' ';
            if (salt % 5 == 0) {
                command += (salt & 8) ? "\"$CLAUDE_PROJECT_DIR\"/" : "${GEMINI_PROJECT_DIR}/";
                words[w] = std::string(kProject) + "/" + words[w];
                command += quoted(segments[s][w], (salt >> 4) % 3 + 1);
            } else {
                command += quoted(words[w], (salt >> 4) % 4);
            }
        }
        command += kRedirections[(salt >> 8) % std::size(kRedirections)];
        reference_runs(words, expected);
    }
    if (command.size() > sb::kMaxCommandBytes) return;
    auto const runs = sb::command_run_words(command, kProject, "/fuzz/home");
    FUZZ_CHECK(runs.size() == expected.size(), command);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        FUZZ_CHECK(runs[i].text == expected[i].text, command);
        FUZZ_CHECK(runs[i].command_word == expected[i].command_word, command);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = tavro::fuzz::bytes(data, size);
    check_settings(input);
    check_built_command(input);
    auto const raw = sb::command_run_words(input, kProject, "/fuzz/home");
    FUZZ_CHECK(raw.size() <= input.size(), input);
    return 0;
}
