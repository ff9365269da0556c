// The gate's reading of model-written command lines and tool names. The program of a line is its
// first word's last path piece, lower-cased, and does not change when a folder is put in front of
// that word or words are added after it; shell control and inline code, once found, stay found
// when words are added; the words of a tool name written back with "_" read as the same words with
// the same class; a route name is taken exactly or refused with the reader's text.
// Input: command line, NUL, tool name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "gate/capability_lease.hpp"
#include "gate/classification.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace tavro;
    using namespace tavro::gate;
    auto const text = fuzz::bytes(data, size);
    auto const nul = text.find('\0');
    std::string const command(text.substr(0, nul));
    std::string const tool(nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1));

    auto const program = command_program(command);
    if (program) {
        FUZZ_CHECK(!program->empty() && program->find_first_of("/\\") == std::string::npos, *program);
        FUZZ_CHECK(unicode::to_lower(*program) == *program, *program);
        FUZZ_CHECK(unicode::first_word(*program) == *program, *program);
        FUZZ_CHECK(command_program(command + " --more words") == program, command);
    }
    bool const starts_with_word = !command.empty() && unicode::first_word(command).data() == command.data();
    if (starts_with_word) {
        std::string const placed = "/usr/local/bin/" + command;
        FUZZ_CHECK(command_program(placed) == program, command);
        FUZZ_CHECK(passes_inline_code(placed) == passes_inline_code(command), command);
        FUZZ_CHECK(has_shell_control(placed) == has_shell_control(command), command);
        FUZZ_CHECK(!program_word_is_bare(placed), command);
    }
    if (has_shell_control(command)) {
        FUZZ_CHECK(has_shell_control(command + " x"), command);
        FUZZ_CHECK(has_shell_control("echo " + command), command);
    }
    if (passes_inline_code(command)) FUZZ_CHECK(passes_inline_code(command + " more"), command);

    auto const tokens = operation_tokens(tool);
    std::string joined;
    for (auto const& token : tokens) {
        FUZZ_CHECK(!token.empty(), tool);
        for (char c : token)
            FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'), token);
        if (!joined.empty()) joined += '_';
        joined += token;
    }
    FUZZ_CHECK(operation_tokens(joined) == tokens, tool);
    FUZZ_CHECK(is_read_operation(joined) == is_read_operation(tool), tool);
    FUZZ_CHECK(is_high_risk_operation(joined) == is_high_risk_operation(tool), tool);
    FUZZ_CHECK(!(is_read_operation(tool) && is_high_risk_operation(tool)), tool);
    FUZZ_CHECK(classify_operation("gmail", tool) != OperationClass::Unclassified || !is_read_operation(tool), tool);
    if (is_high_risk_operation(tool)) FUZZ_CHECK(classify_operation("any", tool) == OperationClass::HighRisk, tool);

    if (auto route = parse_route(tool)) {
        FUZZ_CHECK(route_name(*route) == tool, tool);
    } else {
        FUZZ_CHECK(route.error().message == "Unknown tool route: " + tool, route.error().message);
    }
    return 0;
}
