// The clean-up and rewrite prompts, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "meetings/dictation_prompts.hpp"
#include "meetings/notes_output.hpp"

namespace tavro::meetings::test {
namespace {

// Expected for the terms "Tavro" and "Qdrant": joined with a comma and a space, and closed with a
// full stop.
std::string const kClause = "Preserve and correctly spell these domain terms when they occur: Tavro, Qdrant.";
std::string const kTransformHead =
    "Apply this instruction to the selected text and return only the rewritten text with no preamble or commentary.";

TEST(DictationPrompts, Cleanup) {
    EXPECT_EQ(build_cleanup_prompt("  um so hello \n", {}),
              std::string(kCleanupDirectives) +
                  "\n\nReturn only the cleaned text with no preamble or commentary.\n\nText:\num so hello");
    // " Qdrant " goes in with spaces and appears without them. The clause follows the directives
    // after one space, whereas the transform prompt puts it on its own line.
    EXPECT_EQ(build_cleanup_prompt("x", {"Tavro", " Qdrant "}),
              std::string(kCleanupDirectives) + " " + kClause +
                  "\n\nReturn only the cleaned text with no preamble or commentary.\n\nText:\nx");
}

TEST(DictationPrompts, Transform) {
    EXPECT_EQ(build_transform_prompt(" sel ", " shorter ", {"Tavro", "Qdrant"}),
              kTransformHead + "\n" + kClause + "\n\nInstruction: shorter\n\nSelected text:\nsel");
    // A vocabulary of blank terms gives the same prompt as none, with no clause and no empty line
    // for it. A blank instruction still keeps its label, including the space after the colon.
    for (auto const& vocabulary : {std::vector<std::string>{}, std::vector<std::string>{" ", ""}}) {
        EXPECT_EQ(build_transform_prompt("sel", "  ", vocabulary),
                  kTransformHead + "\n\nInstruction: \n\nSelected text:\nsel");
    }
}

}  // namespace
}  // namespace tavro::meetings::test
