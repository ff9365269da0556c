/*
 * Decides whether a conversation's leases cover an operation, and builds new leases from policies
 * and proposed bundles from requests. An evaluation first drops leases that are not live, then
 * lets the exclusions of those left veto the operation, and then looks for the first lease whose
 * predicates and budget both admit it. Command lines get the closest reading: a program rule must
 * not stretch to a line that chains commands or hands its program code to run, so such a line
 * counts as not covered. The functions work only on their arguments; evaluation charges nothing
 * and changes no lease.
 */
#include "gate/capability_lease.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace tavro::gate {
namespace {

// Tells whether one more call of this cost fits; it counts nothing itself, so the caller has to
// charge the lease afterwards.
bool lease_budget_admits_call(LeaseBudgets const& budgets, std::uint64_t cost, std::string_view now) {
    // Tests the count as it would be after this call: with a cap of 3, 2 used gives 3 and passes,
    // 3 used gives 4 and fails.
    if (budgets.max_calls && saturating_add(budgets.calls_used, 1) > *budgets.max_calls) return false;
    // The window cap binds only while a window is open. Once now reaches window_ends_at,
    // calls_in_window belongs to a finished window and is ignored.
    if (budgets.max_calls_per_window && budgets.window_ends_at && now < *budgets.window_ends_at &&
        saturating_add(budgets.calls_in_window, 1) > *budgets.max_calls_per_window) {
        return false;
    }
    if (cost > 0) {
        // No spend cap means no spending, not unlimited spending: a priced call needs a lease that
        // names an amount. A free call skips this block, so it passes without one.
        if (!budgets.max_spend_micros) return false;
        if (saturating_add(budgets.spend_used_micros, cost) > *budgets.max_spend_micros) return false;
    }
    return true;
}

std::vector<CapabilityLease const*> lease_live_only(std::span<CapabilityLease const* const> leases,
                                                    std::string_view conversation_id, std::string_view now) {
    // The pointers lead into the caller's leases and hold only as long as those do. Input order is
    // kept, and it matters: the evaluators below take the first lease that fits.
    std::vector<CapabilityLease const*> live;
    live.reserve(leases.size());
    for (auto const* lease : leases) {
        if (is_live(*lease, conversation_id, now)) live.push_back(lease);
    }
    return live;
}

std::vector<CapabilityLease const*> lease_pointers(std::vector<CapabilityLease> const& leases) {
    std::vector<CapabilityLease const*> pointers;
    pointers.reserve(leases.size());
    for (auto const& lease : leases)
        pointers.push_back(&lease);
    return pointers;
}

// What matching needs to know about the operation's command line, worked out once per operation
// rather than once per lease and rule.
struct LeaseCommandFacts {
    // The line may be covered by a program rule at all: no shell control, a bare first word or the
    // very file PATH finds, no inline code.
    bool coverable = false;
    std::optional<std::string> program;  // command_program of the line
};

LeaseCommandFacts lease_command_facts(OperationRequest const& operation) {
    LeaseCommandFacts facts;
    // Without a command both facts keep their defaults, so no command rule covers the operation.
    if (!operation.command) return facts;
    auto const& command = *operation.command;
    // The program is kept even when the line can't be covered, because exclusions are matched on
    // it too: "git log | sh" is not coverable, yet an exclusion for git still applies to it.
    facts.program = command_program(command);
    facts.coverable = !has_shell_control(command) &&
                      (program_word_is_bare(command) || operation.program_path_on_child_path) &&
                      !passes_inline_code(command);
    return facts;
}

// Whether a rule's program, lower-cased, is `program`; an ASCII name needs no case mapping table.
bool lease_rule_names(std::string_view rule_program, std::string_view program) {
    if (std::all_of(rule_program.begin(), rule_program.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // ascii_iequals ignores case on both sides, but only the rule's case may be ignored.
        // Refusing capitals in `program` gives the same answer as the slower path below: rule
        // "Git" names "git", while rule "git" does not name "GIT".
        return ascii_iequals(rule_program, program) &&
               std::none_of(program.begin(), program.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    }
    return unicode::to_lower(rule_program) == program;
}

// One matching rule of the kind that belongs to the route is enough. Budgets, exclusions and
// liveness are not looked at here; the evaluators check those.
bool lease_predicates_cover(CapabilityLease const& lease, OperationRequest const& operation,
                            LeaseCommandFacts const& facts) {
    auto const& predicates = lease.predicates;
    switch (operation.route) {
        case ToolRoute::Gateway:
        case ToolRoute::Tavro:
        case ToolRoute::Mcp:
            return std::any_of(predicates.publisher_ops.begin(), predicates.publisher_ops.end(), [&](auto const& rule) {
                // "*" stands for every publisher, but it does not lift the next condition: a
                // high-risk operation still needs a rule with allow_high_risk.
                if (rule.publisher_slug != "*" && rule.publisher_slug != operation.publisher_slug) return false;
                if (operation.operation_class == OperationClass::HighRisk && !rule.allow_high_risk) return false;
                // A rule without a target covers every target, and a rule with one covers just
                // that exact text. An operation that reports no target can't be shown to fit a
                // narrowed rule, so only rules without a target cover it.
                if (operation.target) return !rule.target || *rule.target == *operation.target;
                return !rule.target.has_value();
            });
        case ToolRoute::Shell:
        case ToolRoute::Skill: {
            // A rule names one program: not a chained or redirected line, not another file that
            // shares its name, not whatever code its words hand it (lease_command_facts).
            if (!facts.coverable || !facts.program) return false;
            // A rule without a skill_slug covers shell lines and the runs of every skill alike.
            return std::any_of(predicates.command_rules.begin(), predicates.command_rules.end(), [&](auto const& rule) {
                // A grant from one skill's prompt covers that skill's runs, never a shell line or another skill.
                if (rule.skill_slug &&
                    (operation.route != ToolRoute::Skill || operation.skill_slug != rule.skill_slug)) {
                    return false;
                }
                return lease_rule_names(rule.program, *facts.program);
            });
        }
        case ToolRoute::Web:
            // authorization_request() leaves the host empty when the URL has none that can be
            // read; such a call is never covered.
            if (!operation.host) return false;
            return std::any_of(predicates.network_hosts.begin(), predicates.network_hosts.end(),
                               [&](auto const& pattern) { return host_matches(pattern, *operation.host); });
    }
    // Reached only by a route value outside the enum, which counts as not covered.
    return false;
}

// The members that are set must all match, and unset ones are ignored: route "web" with host
// "example.com" hits web calls to that host, but not a shell line or another host.
bool lease_exclusion_matches(Exclusion const& exclusion, OperationRequest const& operation,
                             LeaseCommandFacts const& facts) {
    bool any = false;
    if (exclusion.route) {
        any = true;
        if (!ascii_iequals(*exclusion.route, route_name(operation.route))) return false;
    }
    if (exclusion.publisher_slug) {
        any = true;
        if (*exclusion.publisher_slug != operation.publisher_slug) return false;
    }
    if (exclusion.tool_name) {
        any = true;
        if (*exclusion.tool_name != operation.tool_name) return false;
    }
    if (exclusion.host) {
        any = true;
        // An operation without a host does not match an exclusion that names one.
        if (!operation.host || !host_matches(*exclusion.host, *operation.host)) return false;
    }
    if (exclusion.program) {
        any = true;
        if (!operation.command) return false;
        if (!facts.program || !lease_rule_names(*exclusion.program, *facts.program)) return false;
    }
    // An exclusion with no member set matches nothing. Without `any` it would fall through all the
    // checks and block every operation of the conversation.
    return any;
}

bool lease_any_exclusion(std::vector<CapabilityLease const*> const& live, OperationRequest const& operation,
                         LeaseCommandFacts const& facts) {
    for (auto const* lease : live) {
        for (auto const& exclusion : lease->predicates.exclusions) {
            if (lease_exclusion_matches(exclusion, operation, facts)) return true;
        }
    }
    return false;
}

// A word after the program, as the shell would hand it over once it dropped its quotes: the text
// keeps none of ' " \, so '-c' reads as -c. `quoted` tells that it held one of them.
struct LeaseWord {
    std::string text;
    bool quoted = false;
};

// Splits on whitespace alone and does not join quoted text: -c "a b" comes back as -c, a and b,
// the last two marked as quoted.
std::vector<LeaseWord> lease_words_after_program(std::string_view command) {
    std::vector<LeaseWord> words;
    std::string_view rest = command;
    bool first = true;
    for (;;) {
        auto const word = unicode::first_word(rest);
        if (word.empty()) break;
        // first_word() must return a view into `rest`, as the pointer difference is the length of
        // the blanks it skipped. For "  git log" that is 2 plus 3 for the word, leaving " log".
        // The empty case has to break out before this arithmetic.
        rest.remove_prefix(static_cast<std::size_t>(word.data() - rest.data()) + word.size());
        if (first) {
            first = false;
            continue;
        }
        LeaseWord read;
        for (char c : word) {
            if (c == '\'' || c == '"' || c == '\\') {
                read.quoted = true;
            } else {
                read.text.push_back(c);
            }
        }
        words.push_back(std::move(read));
    }
    return words;
}

// A variable or a pattern may become any word, an option among them.
bool lease_word_may_expand(std::string_view word) { return word.find_first_of("$*?[{") != std::string_view::npos; }

// "-xc" style: single letters after one dash, one of them in `letters`.
bool lease_short_options_hold(std::string_view word, std::string_view letters) {
    // Letters of a value attached to an option count as well, so "-smax" holds x. This errs
    // towards refusing a line. A lone "-" and anything that starts with "--" hold nothing.
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
    return word.find_first_of(letters, 1) != std::string_view::npos;
}

bool lease_long_option_is(std::string_view word, std::string_view name) {
    // Accepts "--exec" and "--exec=cmd" but not "--executable": a longer word must go on with an
    // equals sign.
    return word == name || (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '=');
}

bool lease_long_option_in(std::string_view word, std::span<std::string_view const> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return lease_long_option_is(word, name); });
}

// git's options before the subcommand that take the next word as their value.
bool lease_git_option_takes_value(std::string_view word) {
    // These take their value as a separate word. In "git -C repo status", leaving -C out would
    // make "repo" the subcommand. The joined form, such as --git-dir=x, needs no entry, since it
    // is one word that starts with a dash.
    static constexpr std::array<std::string_view, 6> kValued{"-C",          "--git-dir",      "--work-tree",
                                                             "--namespace", "--super-prefix", "--attr-source"};
    return std::find(kValued.begin(), kValued.end(), word) != kValued.end();
}

// git's own commands a program rule may cover: never an alias or a git-<name> found on PATH, and
// none whose work is to run another program (difftool, mergetool, filter-branch, merge-index,
// for-each-repo, remote-ext, credential helpers, help's viewers, maintenance's schedulers).
constexpr std::array<std::string_view, 114> kGitOwnCommands{
    "add",
    "am",
    "annotate",
    "apply",
    "archive",
    "bisect",
    "blame",
    "branch",
    "bundle",
    "cat-file",
    "check-attr",
    "check-ignore",
    "check-mailmap",
    "check-ref-format",
    "checkout",
    "checkout-index",
    "cherry",
    "cherry-pick",
    "clean",
    "clone",
    "column",
    "commit",
    "commit-graph",
    "commit-tree",
    "config",
    "count-objects",
    "describe",
    "diff",
    "diff-files",
    "diff-index",
    "diff-tree",
    "fast-export",
    "fast-import",
    "fetch",
    "fetch-pack",
    "fmt-merge-msg",
    "for-each-ref",
    "format-patch",
    "fsck",
    "fsck-objects",
    "gc",
    "get-tar-commit-id",
    "grep",
    "hash-object",
    "index-pack",
    "init",
    "init-db",
    "interpret-trailers",
    "log",
    "ls-files",
    "ls-remote",
    "ls-tree",
    "mailinfo",
    "mailsplit",
    "merge",
    "merge-base",
    "merge-file",
    "merge-tree",
    "mktag",
    "mktree",
    "multi-pack-index",
    "mv",
    "name-rev",
    "notes",
    "pack-objects",
    "pack-redundant",
    "pack-refs",
    "patch-id",
    "prune",
    "prune-packed",
    "pull",
    "push",
    "range-diff",
    "read-tree",
    "rebase",
    "reflog",
    "remote",
    "repack",
    "replace",
    "rerere",
    "reset",
    "restore",
    "rev-list",
    "rev-parse",
    "revert",
    "rm",
    "send-pack",
    "shortlog",
    "show",
    "show-branch",
    "show-index",
    "show-ref",
    "sparse-checkout",
    "stash",
    "status",
    "stripspace",
    "submodule",
    "switch",
    "symbolic-ref",
    "tag",
    "unpack-file",
    "unpack-objects",
    "update-index",
    "update-ref",
    "update-server-info",
    "var",
    "verify-commit",
    "verify-pack",
    "verify-tag",
    "version",
    "whatchanged",
    "worktree",
    "write-tree",
    "stage",
};

// Options of any git command that name a program to run on this or the other side of a transfer.
constexpr std::array<std::string_view, 3> kGitProgramOptions{"--upload-pack", "--receive-pack", "--exec"};

// The position of git's subcommand among `words`, none when the line has none; nullopt too when
// an option before it sets configuration or the exec path, or a word up to it is quoted (the
// shell's reading of a quoted word could then differ from ours). `refused` tells those apart.
struct GitSubcommand {
    std::optional<std::size_t> at;
    bool refused = false;
};

// For "git -C repo --no-pager log -1" the words are -C, repo, --no-pager, log and -1: the first
// takes the second as its value, the third is passed over, and `at` becomes 3.
GitSubcommand lease_git_subcommand(std::vector<LeaseWord> const& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view const word = words[i].text;
        if (words[i].quoted || lease_word_may_expand(word)) return {.at = std::nullopt, .refused = true};
        // The prefix test also catches a setting joined to the option, such as -ckey=value. It is
        // case-sensitive, so -C, which only changes the folder, goes on to the check for options
        // with values.
        if (word.starts_with("-c") || lease_long_option_is(word, "--config-env") ||
            lease_long_option_is(word, "--exec-path")) {
            return {.at = std::nullopt, .refused = true};
        }
        if (lease_git_option_takes_value(word)) {
            // Steps onto the value, which must be plain too. If the value is missing, i passes the
            // end and the loop finishes without a subcommand.
            ++i;
            if (i < words.size() && (words[i].quoted || lease_word_may_expand(words[i].text)))
                return {.at = std::nullopt, .refused = true};
            continue;
        }
        if (!word.starts_with('-')) return {.at = i, .refused = false};
    }
    // The line held options only: neither a position nor a refusal.
    return {};
}

// `config` covers only its reading forms; anything that may set or edit a value is code to come.
bool lease_git_config_reads_only(std::span<LeaseWord const> args) {
    bool reads = false;
    std::optional<std::string_view> action;
    for (auto const& arg : args) {
        std::string_view const word = arg.text;
        // Opening the editor is refused wherever the option stands, before any reading form can
        // count.
        if (word == "--edit" || lease_short_options_hold(word, "e")) return false;
        // The prefix takes in --get-all, --get-regexp and the other --get forms.
        if (word.starts_with("--get") || word == "--list" || lease_short_options_hold(word, "l")) reads = true;
        // The first word without a dash is either a subcommand of config or a key. "--get
        // user.name" sets `reads` and takes the key as `action`, which matches neither list below,
        // so `reads` decides and the line passes.
        if (!word.starts_with('-') && !action) action = word;
    }
    if (action && (*action == "get" || *action == "list")) return true;
    // A writing subcommand loses even if a reading option stands beside it.
    if (action && (*action == "set" || *action == "unset" || *action == "edit" || *action == "rename-section" ||
                   *action == "remove-section")) {
        return false;
    }
    // Without a reading form the answer is no: "config user.name Bob" is refused, and so is plain
    // "config user.name", although it would only print the value.
    return reads;
}

// True means the line can't be covered by a program rule. The checks go from the start of the line
// to the subcommand, then to options refused for every subcommand, and last to those that matter
// for one.
bool lease_git_passes_code(std::vector<LeaseWord> const& words) {
    auto const found = lease_git_subcommand(words);
    if (found.refused) return true;
    if (!found.at) return false;  // "git --version" and the like
    std::string_view const subcommand = words[*found.at].text;
    // A name outside the list may be an alias or a separate program, so what it runs is unknown.
    if (std::find(kGitOwnCommands.begin(), kGitOwnCommands.end(), subcommand) == kGitOwnCommands.end()) return true;
    auto const args = std::span<LeaseWord const>(words).subspan(*found.at + 1);
    auto const any_arg = [&](auto const& passes) {
        return std::any_of(args.begin(), args.end(), [&](LeaseWord const& arg) { return passes(arg.text); });
    };
    // Applies to the words after the subcommand, whichever it is. A word that may expand is
    // refused because its final text can't be checked here.
    if (any_arg([](std::string_view word) {
            return lease_word_may_expand(word) || lease_long_option_in(word, kGitProgramOptions);
        }))
        return true;
    if (subcommand == "config") return !lease_git_config_reads_only(args);
    if (subcommand == "submodule") return any_arg([](std::string_view word) { return word == "foreach"; });
    if (subcommand == "bisect") return any_arg([](std::string_view word) { return word == "run"; });
    // Only the short -x is left to find: --exec was already refused by the check for all
    // subcommands above.
    if (subcommand == "rebase") {
        return any_arg([](std::string_view word) { return lease_short_options_hold(word, "x"); });
    }
    if (subcommand == "clone") {
        // -u names the upload program; -c/--config sets what the new repository runs.
        return any_arg([](std::string_view word) {
            return lease_short_options_hold(word, "uc") || lease_long_option_is(word, "--config");
        });
    }
    if (subcommand == "grep") {
        // -O opens the matches in a program of the line's choosing.
        return any_arg([](std::string_view word) {
            return lease_short_options_hold(word, "O") || lease_long_option_is(word, "--open-files-in-pager");
        });
    }
    // A listed subcommand with none of the refused words may be covered.
    return false;
}

}  // namespace

// A wrapped sum would look small and slip under a cap, so the budget checks add with this:
// UINT64_MAX used plus 1 stays at UINT64_MAX instead of turning into 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return UINT64_MAX;
    return sum;
}

std::optional<std::string> command_program(std::string_view command) {
    std::string_view word = unicode::first_word(command);
    if (word.empty()) return std::nullopt;
    // Keeps what follows the last slash of either kind: "/usr/bin/Git status" gives "git". The
    // folder is lost here, so a caller that grants something must also look at
    // program_word_is_bare() or program_path_on_child_path.
    auto const cut = word.find_last_of("/\\");
    if (cut != std::string_view::npos) word = word.substr(cut + 1);
    std::string program = unicode::to_lower(word);
    // A word that ends in a slash, such as "/usr/bin/", names no program.
    if (program.empty()) return std::nullopt;
    return program;
}

// A pattern covers the host itself and its subdomains, with case, outer blanks and leading dots
// ignored. A "*" has no special meaning here.
bool host_matches(std::string_view pattern, std::string_view host) {
    std::string trimmed = unicode::trim(pattern);
    std::size_t const dots = trimmed.find_first_not_of('.');
    std::string const wanted =
        unicode::to_lower(dots == std::string::npos ? std::string_view() : std::string_view(trimmed).substr(dots));
    // A pattern that is blank or only dots matches nothing; the suffix test below is no guard,
    // since every name ends with an empty string.
    if (wanted.empty()) return false;
    std::string const name = unicode::to_lower(unicode::trim(host));
    if (name == wanted) return true;
    // The character before the suffix must be a dot. For "example.com", "api.example.com" has one
    // at index 3 and matches; "badexample.com" has a "d" at index 2 and does not.
    return name.size() > wanted.size() && name.ends_with(wanted) && name[name.size() - wanted.size() - 1] == '.';
}

// Looks at the raw text, so a control character inside quotes counts too: a line with --grep="a;b"
// is refused although the shell would not split it.
bool has_shell_control(std::string_view command) {
    if (command.find_first_of(";&|`><\n\r") != std::string_view::npos) return true;
    return command.find("$(") != std::string_view::npos;
}

bool passes_inline_code(std::string_view command) {
    auto const program = command_program(command);
    // With no program there is nothing to judge; lease_predicates_cover() turns such a line down
    // on its own, as facts.program is empty.
    if (!program) return false;
    auto const words = lease_words_after_program(command);
    if (*program == "git") return lease_git_passes_code(words);
    // For the interpreters below, a word that may expand counts as code, since it could turn into
    // one of the refused options.
    auto const any_word = [&](auto const& passes) {
        return std::any_of(words.begin(), words.end(), [&](LeaseWord const& word) {
            return lease_word_may_expand(word.text) || passes(std::string_view(word.text));
        });
    };
    static constexpr std::array<std::string_view, 4> kShells{"sh", "bash", "dash", "zsh"};
    if (std::find(kShells.begin(), kShells.end(), *program) != kShells.end()) {
        // A start-up file is code of the line's choosing as much as -c is; so is a trace, which
        // expands PS4 before every command.
        static constexpr std::array<std::string_view, 2> kStartupFiles{"--rcfile", "--init-file"};
        // Looks at pairs of words, as in "bash -o xtrace run.sh". Writing the bound as i + 1 keeps
        // it right for an empty list, where size() - 1 would wrap around.
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            if (lease_short_options_hold(words[i].text, "o") && words[i + 1].text == "xtrace") return true;
        }
        return any_word([](std::string_view word) {
            // Letters may be bundled, so "-lc" is caught for its c, and x stands for the trace in
            // its short form.
            return lease_short_options_hold(word, "cx") || lease_long_option_in(word, kStartupFiles);
        });
    }
    // A prefix, so that versioned names such as python3 fall under the same rule.
    if (program->starts_with("python")) {
        return any_word([](std::string_view word) { return lease_short_options_hold(word, "c"); });
    }
    if (*program == "node") {
        // A module loaded first is code too, and --import takes data: URLs.
        static constexpr std::array<std::string_view, 6> kNodeCode{"--eval",   "--print",  "--require",
                                                                   "--import", "--loader", "--experimental-loader"};
        return any_word([](std::string_view word) {
            return lease_short_options_hold(word, "eEpr") || lease_long_option_in(word, kNodeCode);
        });
    }
    if (*program == "perl" || *program == "ruby") {
        return any_word([](std::string_view word) {
            return lease_short_options_hold(word, "eEp") || lease_long_option_is(word, "--eval") ||
                   lease_long_option_is(word, "--print");
        });
    }
    // Programs not named above are not inspected at all: a rule for one of them covers whatever
    // options its line holds.
    return false;
}

// Shares lease_git_subcommand() with the coverage check, so both agree on where the options end.
// Nullopt means the line is not git's or its start was refused; a git line without options still
// gives a result, with an empty list.
std::optional<GitLineStart> git_options_before_subcommand(std::string_view command) {
    if (command_program(command) != "git") return std::nullopt;
    auto const words = lease_words_after_program(command);
    auto const found = lease_git_subcommand(words);
    if (found.refused) return std::nullopt;
    GitLineStart start;
    start.has_subcommand = found.at.has_value();
    // Without a subcommand every word counts as an option. For "git -C repo log -1" the end is 2,
    // and the options are -C and repo.
    std::size_t const end = found.at.value_or(words.size());
    start.options.reserve(end);
    for (std::size_t i = 0; i < end; ++i)
        start.options.push_back(words[i].text);
    return start;
}

bool program_word_is_bare(std::string_view command) {
    // An empty command counts as bare too, since there is no slash in it; command_program() is
    // what tells that no program is there.
    return unicode::first_word(command).find_first_of("/\\") == std::string_view::npos;
}

bool predicates_cover(CapabilityLease const& lease, OperationRequest const& operation) {
    // Works the command facts out anew on each call. A loop over many leases should compute them
    // once and call lease_predicates_cover(), as the evaluators do.
    return lease_predicates_cover(lease, operation, lease_command_facts(operation));
}

bool exclusion_matches(Exclusion const& exclusion, OperationRequest const& operation) {
    return lease_exclusion_matches(exclusion, operation, lease_command_facts(operation));
}

bool is_live(CapabilityLease const& lease, std::string_view conversation_id, std::string_view now) {
    // A lease that expires exactly at `now` is already dead. The comparison is between texts, so
    // both timestamps need the same format, with the larger text being the later time.
    return !lease.revoked && lease.conversation_id == conversation_id && std::string_view(lease.expires_at) > now;
}

LeaseEvaluation evaluate_for_conversation(std::vector<CapabilityLease> const& leases, OperationRequest const& operation,
                                          std::string_view conversation_id, std::string_view now) {
    // The temporary vector of pointers lives until the whole return expression is done, so the
    // span over it stays valid during the call.
    return evaluate_for_conversation(std::span<CapabilityLease const* const>(lease_pointers(leases)), operation,
                                     conversation_id, now);
}

LeaseEvaluation evaluate_for_conversation(std::span<CapabilityLease const* const> leases,
                                          OperationRequest const& operation, std::string_view conversation_id,
                                          std::string_view now) {
    auto const live = lease_live_only(leases, conversation_id, now);
    if (live.empty()) return NotCovered{};
    auto const facts = lease_command_facts(operation);
    // Every live lease's exclusions first: one lease's exclusion overrides all the others' cover.
    if (lease_any_exclusion(live, operation, facts)) return Excluded{};
    // The first lease that covers the operation and has room wins. One whose budget is spent is
    // passed over rather than ending the search, so a later lease can still answer; if none has
    // room, the result is the same as for no cover at all.
    for (auto const* lease : live) {
        if (lease_predicates_cover(*lease, operation, facts) &&
            lease_budget_admits_call(lease->budgets, operation.cost_micros, now)) {
            return Covered{lease->id};
        }
    }
    return NotCovered{};
}

// Judges a spend of `cost_micros` in `asset`, not the operation's own cost_micros. Unlike
// evaluate_for_conversation(), it keeps "covered but over budget" apart from "not covered": the
// first gives Escalate, the second Uncovered. An exclusion also gives Escalate.
LeaseSpendMatch spend_for_conversation(std::vector<CapabilityLease> const& leases, OperationRequest const& operation,
                                       std::string_view asset, std::uint64_t cost_micros,
                                       std::string_view conversation_id, std::string_view now) {
    auto const pointers = lease_pointers(leases);
    auto const live = lease_live_only(pointers, conversation_id, now);
    if (live.empty()) return Uncovered{};
    auto const facts = lease_command_facts(operation);
    if (lease_any_exclusion(live, operation, facts)) return Escalate{};
    bool covering_seen = false;
    for (auto const* lease : live) {
        if (!lease_predicates_cover(*lease, operation, facts)) continue;
        if (lease->budgets.admits_spend(cost_micros, asset)) return SpendLease{lease->id};
        // Remembers that a lease covers the operation but can't pay for it; the search goes on,
        // since a later one may.
        covering_seen = true;
    }
    // If one lease covers the operation with too little left and no other can pay, this returns
    // Escalate.
    if (covering_seen) return Escalate{};
    return Uncovered{};
}

CapabilityLease candidate_lease(StandingPolicy const& policy, std::string_view conversation_id,
                                std::string_view lease_id, std::string_view created_at, std::string_view expires_at) {
    CapabilityLease lease;
    lease.id = std::string(lease_id);
    lease.conversation_id = std::string(conversation_id);
    lease.label = policy.label;
    lease.created_at = std::string(created_at);
    lease.expires_at = std::string(expires_at);
    lease.revoked = false;
    lease.source_policy_id = policy.id;
    lease.predicates = policy.predicates;
    // Copies the limits one by one and leaves the usage counters at their defaults, so each lease
    // from a policy starts its own count. A new limit in the policy's budgets has to be added
    // here, or the lease won't carry it.
    lease.budgets.max_calls = policy.budgets.max_calls;
    lease.budgets.max_spend_micros = policy.budgets.max_spend_micros;
    lease.budgets.asset = policy.budgets.asset;
    lease.budgets.max_calls_per_window = policy.budgets.max_calls_per_window;
    lease.budgets.window_secs = policy.budgets.window_secs;
    return lease;
}

ProposedBundle derive_bundle(BundleRequest const& request) {
    static constexpr std::array<std::string_view, 5> kCodingPrograms{"cargo", "pnpm", "npm", "node", "git"};
    bool const coding = request.profile == "coding";
    std::vector<std::string> programs;
    if (coding) programs.assign(kCodingPrograms.begin(), kCodingPrograms.end());
    // Extras are brought to the lower-case, trimmed form before the comparison, so " Git " in a
    // coding request becomes "git", is found in the preset and is dropped. Blank extras are
    // dropped too, and the order of the rest is kept.
    for (auto const& extra : request.extra_commands) {
        std::string program = unicode::to_lower(unicode::trim(extra));
        if (program.empty() || std::find(programs.begin(), programs.end(), program) != programs.end()) continue;
        programs.push_back(std::move(program));
    }
    ProposedBundle bundle;
    bundle.label = coding ? "Coding task capability lease" : "Task capability lease";
    bundle.duration_secs = request.duration_secs;
    // Only the program is filled in, so these rules have no skill_slug and cover shell and skill
    // runs alike. The strings are moved out, and `programs` must not be read after this loop.
    for (auto& program : programs)
        bundle.predicates.command_rules.push_back(CommandRule{std::move(program)});
    bundle.predicates.network_hosts = request.network_hosts;
    bundle.predicates.publisher_ops = request.publisher_ops;
    bundle.predicates.exclusions = request.exclusions;
    // A request without a call cap still gets one of 500. The spend cap has no such default: left
    // unset, it makes lease_budget_admits_call() refuse every call that costs something.
    bundle.budgets.max_calls = request.max_calls.value_or(500);
    bundle.budgets.max_spend_micros = request.max_spend_micros;
    bundle.budgets.asset = request.asset;
    return bundle;
}

}  // namespace tavro::gate
