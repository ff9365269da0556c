#pragma once
// The guard every git the app runs in a folder an agent could write goes through. Such a
// repository's configuration, hooks and attributes are the agent's to write, and git starts
// programs they name by itself: hooks (post-checkout on `worktree add`), clean, smudge and process
// filters (on a status or a checkout), the fsmonitor hook, submodules with their own
// configuration. The guard switches each of those off by configuration, drops every GIT_* variable
// of ours first (a GIT_DIR or GIT_WORK_TREE would send git elsewhere), and, where the kernel has
// Landlock, lets git execute nothing but git itself and its own helper programs, so a driver
// written between reading the names and the call starts nothing either.
//
// The settings go through GIT_CONFIG_COUNT (the environment form of -c), which git passes on to
// the git programs it starts itself. A caller that pins more settings adds them to `extra`.
//
// Blocking: the spawn and capture calls start one git and wait as the plain ones do.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace tavro::git_guard {

using Setting = std::pair<std::string, std::string>;

// hooks off (core.hooksPath=/dev/null), fsmonitor off, submodules not entered, no signature check.
std::vector<Setting> const& fixed_settings();

// The drivers of `git config -z --name-only --get-regexp '^filter\.'`: of every NUL-ended name
// filter.<driver>.<key>, what lies between the first and the last dot.
std::set<std::string> filter_driver_names(std::string_view listing);
// The settings that switch off every driver of such a listing: empty clean, smudge and process
// commands (no filter), and not required (a required one would fail the whole command).
std::vector<Setting> filter_blanking_settings(std::string_view listing);

// `base` without any GIT_* variable, with prompts and optional locks off and the fixed settings
// plus `extra` as GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n, GIT_CONFIG_VALUE_n.
Environment guarded_environment(Environment const& base, std::vector<Setting> const& extra = {});

// The listing's command (arguments after the program) for `filter_blanking_settings`.
std::vector<std::string> filter_listing_arguments();

// Process::spawn and run_and_capture for a git program, with execution pinned to that program
// and its exec path where the kernel allows (else unpinned, logged once). `options.program` is
// looked up on our PATH when it is a bare name. The environment is taken as given: build it with
// `guarded_environment`.
Result<std::unique_ptr<Process>> spawn(SpawnOptions options);
Result<CapturedOutput> run_and_capture(SpawnOptions options, CaptureOptions capture = {});

// True when execution pinning is in force on this system (tests that plant a raced driver).
bool execution_pinned();

}  // namespace tavro::git_guard
