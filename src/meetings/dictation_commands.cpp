/*
 * Runs the dictation clean-up and the selection rewrite, each as input check, profile lookup,
 * prompt building and one awaited completion. The variants that take a Completer hold the logic;
 * the plain commands hand them a ModelCompleter with default options. The order of the checks
 * matters: blank input is settled before the profile is looked up, and a missing profile stops the
 * command before a model is asked.
 */
#include "meetings/dictation_commands.hpp"

#include "core/app_handle.hpp"
#include "core/unicode.hpp"
#include "database/active_profile.hpp"
#include "meetings/dictation_prompts.hpp"

namespace tavro::meetings {

namespace {

// A failed lookup passes its own error on, while a lookup that finds no profile becomes
// Unauthorized, so a caller holds either an id or an error.
Result<std::string> require_active_profile(AppHandle& app) {
    auto const id = TRY(database::active_profile_id(app.stores()));
    if (!id) return fail(ErrorKind::Unauthorized, "No active account profile");
    return *id;
}

}  // namespace

Command<std::string> cleanup_dictation_text_with(Completer& completer, AppHandle& app, std::string text,
                                                 std::string model, std::vector<std::string> vocabulary) {
    // Blank text is already clean: it succeeds with an empty string, even with no active profile.
    if (unicode::is_blank(text)) co_return std::string();
    auto profile = require_active_profile(app);
    if (!profile) co_return fail(std::move(profile).error());
    // The built prompt includes fixed directions, so it is not blank even for short text, and no
    // system prompt is needed to carry them.
    co_return co_await completer.complete(
        app,
        CompletionRequest{
            .model = std::move(model), .prompt = build_cleanup_prompt(text, vocabulary), .system_prompt = std::nullopt},
        *profile);
}

Command<std::string> transform_selection_with(Completer& completer, AppHandle& app, std::string selection,
                                              std::string instruction, std::string model,
                                              std::vector<std::string> vocabulary) {
    // Unlike the clean-up, a blank selection is an error.
    if (unicode::is_blank(selection)) co_return fail(ErrorKind::InvalidInput, "nothing selected to transform");
    auto profile = require_active_profile(app);
    if (!profile) co_return fail(std::move(profile).error());
    co_return co_await completer.complete(
        app,
        CompletionRequest{.model = std::move(model),
                          .prompt = build_transform_prompt(selection, instruction, vocabulary),
                          .system_prompt = std::nullopt},
        *profile);
}

Command<std::string> cleanup_dictation_text(AppHandle& app, std::string text, std::string model,
                                            std::vector<std::string> vocabulary) {
    // The completer is passed on by reference. Awaiting the call here, rather than returning it,
    // keeps this local alive until the answer is in.
    ModelCompleter completer;
    co_return co_await cleanup_dictation_text_with(completer, app, std::move(text), std::move(model),
                                                   std::move(vocabulary));
}

Command<std::string> transform_selection(AppHandle& app, std::string selection, std::string instruction,
                                         std::string model, std::vector<std::string> vocabulary) {
    // Must live across the await for the same reason as in cleanup_dictation_text.
    ModelCompleter completer;
    co_return co_await transform_selection_with(completer, app, std::move(selection), std::move(instruction),
                                                std::move(model), std::move(vocabulary));
}

}  // namespace tavro::meetings
