// The typed reader against plain nlohmann on one realistic command payload: ~15 keys (texts,
// integers, optionals, a nested record, an array of 20 records). Read the ratio, not the figures.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "core/json.hpp"

namespace {

// One element of the payload's `steps` array. JsonRead<Step> fills it by designated initialisers
// and BM_NlohmannParseAndGet by position, so the order of the fields counts: designators must
// follow it, and the positional form would put values into the wrong fields if two of like type
// were swapped.
struct Step {
    std::string id;
    std::string title;
    std::uint32_t attempts = 0;
    // Set for the even-numbered steps only; the odd ones leave the key out, so an array of 20
    // exercises both outcomes ten times.
    std::optional<std::int64_t> finished_at;
    bool done = false;
};

// Read through JsonRead<Limits> on the typed paths and by position in the baseline, so new fields
// need a place in both.
struct Limits {
    std::uint64_t max_tokens = 0;
    double temperature = 0;
    std::optional<std::uint32_t> timeout_secs;
};

// The one target of the three full-read benchmarks, so building its strings and vectors costs each
// of them alike. The scalars have defaults because two of the benchmarks create it empty and then
// assign field by field.
struct Payload {
    std::string profile_id;
    std::string conversation_id;
    std::string agent_session_id;
    std::string model;
    std::string provider;
    std::string prompt;
    std::optional<std::string> project_root;
    std::uint16_t port = 0;
    std::int64_t created_at = 0;
    std::uint32_t retry_count = 0;
    bool stream = false;
    // make_payload_text never writes this key, so the field measures the lookup of an optional
    // that is absent.
    std::optional<bool> inject_tavro_credentials;
    Limits limits;
    std::vector<Step> steps;
    std::vector<std::string> tags;
};

// Builds a document tree and dumps it compactly. nlohmann's default object sorts its keys, so the
// text has them in alphabetical order, not in the order written here.
std::string make_payload_text() {
    nlohmann::json steps = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) {
        // nlohmann takes a braced list for an object when each element is a pair that starts with
        // a string. One element of another shape would turn the whole step into an array.
        nlohmann::json step{{"id", "step-" + std::to_string(i)},
                            {"title", "Run the check number " + std::to_string(i)},
                            {"attempts", i % 3},
                            {"done", i % 2 == 0}};
        // Step 4 gets 1700000000004 and step 5 gets no key at all. The value is far beyond 32
        // bits, which is why the field is an std::int64_t.
        if (i % 2 == 0) step["finishedAt"] = 1'700'000'000'000 + i;
        steps.push_back(std::move(step));
    }
    // The same brace rule makes `limits` an object, while `tags`, whose elements are bare strings,
    // becomes an array. No field of Payload takes `unusedExtra`: it is parsed with the rest but no
    // reader asks for it.
    nlohmann::json payload{{"profileId", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
                           {"conversationId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                           {"agentSessionId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                           {"model", "large-model-2025"},
                           {"provider", "vendor"},
                           {"prompt", "Summarise the open findings and propose the next three steps, with owners."},
                           {"projectRoot", "/home/user/projects/tavro"},
                           {"port", 8787},
                           {"createdAt", 1'700'000'000'123},
                           {"retryCount", 2},
                           {"stream", true},
                           {"limits", {{"maxTokens", 4096}, {"temperature", 0.7}, {"timeoutSecs", 120}}},
                           {"steps", steps},
                           {"tags", {"research", "weekly", "audit"}},
                           {"unusedExtra", {{"a", 1}}}};
    return payload.dump();
}

// The text is built on the first call and kept for the process; later calls return a reference, so
// the benchmarks parse the same bytes without copying them.
std::string const& payload_text() {
    static std::string const text = make_payload_text();
    return text;
}

}  // namespace

// The specialisations stand outside the unnamed namespace because a template of `tavro` can only
// be specialised from a namespace that encloses it. Those for Step and Limits must also be
// declared before the reader of Payload, which uses both types.
template <>
struct tavro::JsonRead<Step> {
    static Result<Step> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct Step");
        // A braced list is evaluated from left to right, so the keys are looked up in the order
        // written. The calls yield field values, not Results; the one Result of the record comes
        // from `finish`.
        Step step{.id = object.required<std::string>("id"),
                  .title = object.required<std::string>("title"),
                  .attempts = object.required<std::uint32_t>("attempts"),
                  .finished_at = object.optional<std::int64_t>("finishedAt"),
                  .done = object.required<bool>("done")};
        // Moved, so the two strings are not copied into the result; Limits below holds only
        // numbers and gains nothing from a move.
        return object.finish(std::move(step));
    }
};

template <>
struct tavro::JsonRead<Limits> {
    static Result<Limits> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct Limits");
        Limits limits{.max_tokens = object.required<std::uint64_t>("maxTokens"),
                      .temperature = object.required<double>("temperature"),
                      .timeout_secs = object.optional<std::uint32_t>("timeoutSecs")};
        return object.finish(limits);
    }
};

template <>
struct tavro::JsonRead<Payload> {
    static Result<Payload> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct Payload");
        // `limits` and `steps` lead into the two readers above, so one call here covers the whole
        // tree: one Limits and 20 Steps.
        Payload payload{.profile_id = object.required<std::string>("profileId"),
                        .conversation_id = object.required<std::string>("conversationId"),
                        .agent_session_id = object.required<std::string>("agentSessionId"),
                        .model = object.required<std::string>("model"),
                        .provider = object.required<std::string>("provider"),
                        .prompt = object.required<std::string>("prompt"),
                        .project_root = object.optional<std::string>("projectRoot"),
                        .port = object.required<std::uint16_t>("port"),
                        .created_at = object.required<std::int64_t>("createdAt"),
                        .retry_count = object.required<std::uint32_t>("retryCount"),
                        .stream = object.required<bool>("stream"),
                        .inject_tavro_credentials = object.optional<bool>("injectTavroCredentials"),
                        .limits = object.required<Limits>("limits"),
                        .steps = object.required<std::vector<Step>>("steps"),
                        .tags = object.required<std::vector<std::string>>("tags")};
        return object.finish(std::move(payload));
    }
};

namespace {

// A whole text through the strict parser and the record reader (positions and duplicates checked).
void BM_TypedReadText(benchmark::State& state) {
    for (auto _ : state) {
        auto payload = tavro::read_text<Payload>(payload_text());
        // Keeps the compiler from dropping a read whose result nobody uses.
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(BM_TypedReadText);

// The dispatcher's path: one parse, then one read_arg per parameter.
void BM_TypedReadArgs(benchmark::State& state) {
    using tavro::read_arg;
    constexpr std::string_view kCommand = "start_agent_run";
    for (auto _ : state) {
        // `document` stays a named local because `args` is bound to its root and is used until the
        // last read_arg below.
        auto document = tavro::parse_strict(payload_text());
        auto const& args = document->root();
        Payload payload;
        // Each call looks up one key and gives a result of its own, dereferenced on the spot. That
        // relies on the fixed payload holding a fitting value for each required key, so a change
        // to make_payload_text has to be matched here.
        payload.profile_id = *read_arg<std::string>(args, kCommand, "profileId");
        payload.conversation_id = *read_arg<std::string>(args, kCommand, "conversationId");
        payload.agent_session_id = *read_arg<std::string>(args, kCommand, "agentSessionId");
        payload.model = *read_arg<std::string>(args, kCommand, "model");
        payload.provider = *read_arg<std::string>(args, kCommand, "provider");
        payload.prompt = *read_arg<std::string>(args, kCommand, "prompt");
        // Two layers: the star opens the call's result, and the std::optional inside it may still
        // be empty.
        payload.project_root = *read_arg<std::optional<std::string>>(args, kCommand, "projectRoot");
        payload.port = *read_arg<std::uint16_t>(args, kCommand, "port");
        payload.created_at = *read_arg<std::int64_t>(args, kCommand, "createdAt");
        payload.retry_count = *read_arg<std::uint32_t>(args, kCommand, "retryCount");
        payload.stream = *read_arg<bool>(args, kCommand, "stream");
        payload.inject_tavro_credentials = *read_arg<std::optional<bool>>(args, kCommand, "injectTavroCredentials");
        payload.limits = *read_arg<Limits>(args, kCommand, "limits");
        payload.steps = *read_arg<std::vector<Step>>(args, kCommand, "steps");
        payload.tags = *read_arg<std::vector<std::string>>(args, kCommand, "tags");
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(BM_TypedReadArgs);

// A missing key and an explicit null both give nullopt. A value of the wrong type is not treated
// as absent: get<T> throws, and the handler in the calling benchmark catches it.
template <class T>
std::optional<T> optional_member(nlohmann::json const& object, char const* key) {
    // `find` reports a missing key as end(), where `at`, used for the required keys, would throw.
    auto const it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

// Baseline: nlohmann's parser and get<> by hand, no width checks, no messages.
void BM_NlohmannParseAndGet(benchmark::State& state) {
    for (auto _ : state) {
        // One handler is enough: the parser, `at` and `get` throw types that derive from
        // nlohmann::json::exception.
        try {
            auto const args = nlohmann::json::parse(payload_text());
            Payload payload;
            payload.profile_id = args.at("profileId").get<std::string>();
            payload.conversation_id = args.at("conversationId").get<std::string>();
            payload.agent_session_id = args.at("agentSessionId").get<std::string>();
            payload.model = args.at("model").get<std::string>();
            payload.provider = args.at("provider").get<std::string>();
            payload.prompt = args.at("prompt").get<std::string>();
            payload.project_root = optional_member<std::string>(args, "projectRoot");
            // get<> converts like a cast: 8787 fits 16 bits, but 70000 would arrive as 4464
            // without an error.
            payload.port = args.at("port").get<std::uint16_t>();
            payload.created_at = args.at("createdAt").get<std::int64_t>();
            payload.retry_count = args.at("retryCount").get<std::uint32_t>();
            payload.stream = args.at("stream").get<bool>();
            payload.inject_tavro_credentials = optional_member<bool>(args, "injectTavroCredentials");
            auto const& limits = args.at("limits");
            // Positional, so the values must stay in the order in which Limits declares them.
            payload.limits = Limits{limits.at("maxTokens").get<std::uint64_t>(), limits.at("temperature").get<double>(),
                                    optional_member<std::uint32_t>(limits, "timeoutSecs")};
            for (auto const& step : args.at("steps")) {
                payload.steps.push_back(Step{step.at("id").get<std::string>(), step.at("title").get<std::string>(),
                                             step.at("attempts").get<std::uint32_t>(),
                                             optional_member<std::int64_t>(step, "finishedAt"),
                                             step.at("done").get<bool>()});
            }
            payload.tags = args.at("tags").get<std::vector<std::string>>();
            benchmark::DoNotOptimize(payload);
        } catch (nlohmann::json::exception const&) {
            state.SkipWithError("payload did not read");
        }
    }
}
BENCHMARK(BM_NlohmannParseAndGet);

// The parsers alone.
void BM_StrictParse(benchmark::State& state) {
    for (auto _ : state) {
        // The document is destroyed at the end of each pass, so the figure covers freeing the tree
        // as well as building it.
        auto document = tavro::parse_strict(payload_text());
        benchmark::DoNotOptimize(document);
    }
}
BENCHMARK(BM_StrictParse);

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        // The null argument means no parser callback, and false turns exceptions off: malformed
        // text would give a discarded value instead of a throw, so this loop needs no handler.
        auto value = nlohmann::json::parse(payload_text(), nullptr, false);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
