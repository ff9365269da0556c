// The gate's answer for one tool operation: worked out before the lock where it needs no store,
// then every step in one hold of the lock.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/curl.hpp"
#include "core/spawn_env.hpp"
#include "core/unicode.hpp"
#include "gate/dispatch_handles.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate {
namespace {

constexpr std::string_view kStillSettling =
    "A previous publisher charge is still settling. Retry after reconciliation.";

OperationClass authorization_class_of(ToolRoute route, std::string_view publisher_slug, std::string_view tool_name) {
    switch (route) {
        case ToolRoute::Gateway:
        case ToolRoute::Tavro:
            return classify_operation(publisher_slug, tool_name);
        case ToolRoute::Mcp:
        case ToolRoute::Web:
            return is_high_risk_operation(tool_name) ? OperationClass::HighRisk : OperationClass::Unclassified;
        case ToolRoute::Shell:
        case ToolRoute::Skill:
            return OperationClass::HighRisk;
    }
    return OperationClass::HighRisk;
}

// The host of the URL the handle will be bound to, lower-cased; none when it has none.
std::optional<std::string> authorization_url_host(std::string const& url) {
    if (!curl::ensure_global_init()) return std::nullopt;
    curl::Url parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto host = curl::url_part(parsed.get(), CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    return unicode::to_lower(*host);
}

// Whether the command's first word is an absolute path to the file its bare name runs from the
// child's PATH. A relative path depends on the folder the child starts in, so it never counts.
bool authorization_path_is_on_child_path(std::string_view command) {
    auto const word = unicode::first_word(command);
    if (!word.starts_with('/') || word.find('\\') != std::string_view::npos) return false;
    auto const name = word.substr(word.find_last_of('/') + 1);
    char const* ours = std::getenv("PATH");
    auto const search = child_search_path(ours ? std::optional<std::string_view>(ours) : std::nullopt);
    if (!search) return false;
    auto const found = find_program_on_path(name, *search);
    if (!found) return false;
    std::error_code error;
    return std::filesystem::equivalent(std::filesystem::path(std::string(word)), *found, error) && !error;
}

OperationRequest authorization_request(ToolRoute route, std::string_view publisher_slug, std::string_view tool_name,
                                       OperationContext const& context, std::optional<nlohmann::json> const& call_args,
                                       OperationClass operation_class) {
    OperationRequest request;
    request.publisher_slug = std::string(publisher_slug);
    request.tool_name = std::string(tool_name);
    request.command = context.command;
    request.host = context.host;
    request.target = context.target;
    request.cost_micros = context.cost_micros;
    request.operation_class = operation_class;
    request.route = route;
    // A skill lease must match the run the handle is bound to: its argv and slug, not the page's
    // text of them.
    if (route == ToolRoute::Skill) {
        request.command.reset();
        if (auto const call = call_args ? read_skill_call(*call_args) : std::nullopt) {
            std::string command;
            for (std::size_t i = 0; i < call->argv.size(); ++i) {
                if (i > 0) command.push_back(' ');
                command += call->argv[i];
            }
            request.command = std::move(command);
            request.skill_slug = call->skill_slug;
        }
    }
    if (request.command && !program_word_is_bare(*request.command))
        request.program_path_on_child_path = authorization_path_is_on_child_path(*request.command);
    // A web lease must match the host the handle is bound to, not the one the page reports.
    if (route == ToolRoute::Web && call_args && call_args->is_object()) {
        auto const url = call_args->find("url");
        if (url != call_args->end() && url->is_string()) request.host = authorization_url_host(url->get<std::string>());
    }
    return request;
}

// What a decision works out before it takes the lock: the class, the binding and, unless the
// operation is a trusted read, the request the leases are matched against (which may look at the
// file system for the program's path).
struct PreparedOperation {
    OperationClass operation_class;
    std::optional<std::string> binding;
    std::optional<OperationRequest> request;
};

PreparedOperation authorization_prepare(ToolRoute route, std::string_view publisher_slug, std::string_view tool_name,
                                        OperationContext const& context,
                                        std::optional<nlohmann::json> const& call_args) {
    PreparedOperation prepared{.operation_class = authorization_class_of(route, publisher_slug, tool_name),
                               .binding = binding_for_operation(route, context, call_args ? &*call_args : nullptr),
                               .request = std::nullopt};
    if (prepared.operation_class != OperationClass::TrustedRead) {
        prepared.request =
            authorization_request(route, publisher_slug, tool_name, context, call_args, prepared.operation_class);
    }
    return prepared;
}

// The decision's steps in one hold of the lock. Each write is committed as it is made, so what an
// earlier step wrote (a charge, an auto-granted lease) stays when a later one fails; the reads
// share one read of the file, so the second evaluation reads the rows again only when a write
// came between.
Result<AuthorizationDecision> authorization_decide(GateReads& reads, ToolRoute route, std::string_view publisher_slug,
                                                   std::string_view tool_name, std::string_view conversation_id,
                                                   PreparedOperation const& prepared) {
    auto& db = reads.db();
    auto const operation_class = prepared.operation_class;
    auto const& binding = prepared.binding;
    auto const binding_view = binding ? std::optional<std::string_view>(*binding) : std::nullopt;
    reads.begin();

    if (route == ToolRoute::Gateway) {
        bool const settling = TRY(db.query_one<bool>(
            "SELECT EXISTS (SELECT 1 FROM gateway_settlement_receipts AS receipt JOIN capability_leases AS lease ON "
            "lease.id = receipt.lease_id WHERE receipt.state = 'pending' AND lease.conversation_id = ?1)",
            conversation_id));
        if (settling) return fail(ErrorKind::Busy, std::string(kStillSettling));
    }

    if (operation_class == OperationClass::TrustedRead) {
        auto handle =
            TRY(mint_handle(reads, conversation_id, route, publisher_slug, tool_name, binding_view, std::nullopt));
        return AuthorizationDecision::allow(operation_class, std::move(handle));
    }

    auto const& request = *prepared.request;
    LiveLeaseRows kept;
    auto const first = TRY(evaluate_and_charge_leases(reads, conversation_id, request, &kept));
    if (std::holds_alternative<Excluded>(first)) return AuthorizationDecision::deny(operation_class);
    if (auto const* covered = std::get_if<Covered>(&first)) {
        auto handle = TRY(mint_handle(reads, conversation_id, route, publisher_slug, tool_name, binding_view,
                                      std::string_view(covered->lease_id)));
        return AuthorizationDecision::allow(operation_class, std::move(handle));
    }

    TRY(try_materialize_standing_policy(reads, conversation_id, request));
    auto const second = TRY(evaluate_and_charge_leases(reads, conversation_id, request, &kept));
    if (auto const* covered = std::get_if<Covered>(&second)) {
        auto handle = TRY(mint_handle(reads, conversation_id, route, publisher_slug, tool_name, binding_view,
                                      std::string_view(covered->lease_id)));
        return AuthorizationDecision::allow(operation_class, std::move(handle));
    }

    if (operation_class == OperationClass::HighRisk) {
        auto [description, destructive] = prompt_metadata(operation_class, publisher_slug, tool_name);
        return AuthorizationDecision::prompt(operation_class, PromptKind::OneShot, std::move(description), destructive,
                                             binding);
    }
    switch (TRY(stored_decision(db, conversation_id, publisher_slug, tool_name))) {
        case StoredDecision::Granted: {
            auto handle =
                TRY(mint_handle(reads, conversation_id, route, publisher_slug, tool_name, binding_view, std::nullopt));
            return AuthorizationDecision::allow(operation_class, std::move(handle));
        }
        case StoredDecision::Denied:
            return AuthorizationDecision::deny(operation_class);
        case StoredDecision::None:
            break;
    }
    auto [description, destructive] = prompt_metadata(operation_class, publisher_slug, tool_name);
    return AuthorizationDecision::prompt(operation_class, PromptKind::Session, std::move(description), destructive,
                                         binding);
}

}  // namespace

Result<AuthorizationDecision> ToolAuthorizationState::authorize(ToolRoute route, std::string_view publisher_slug,
                                                                std::string_view tool_name,
                                                                std::string_view conversation_id,
                                                                OperationContext const& context,
                                                                std::optional<nlohmann::json> const& call_args) {
    auto const prepared = authorization_prepare(route, publisher_slug, tool_name, context, call_args);
    auto locked = TRY(lock_connection());
    GateReads reads(*locked.db);
    return authorization_decide(reads, route, publisher_slug, tool_name, conversation_id, prepared);
}

Result<AuthorizationDecision> ToolAuthorizationState::authorize_for_profile(
    std::string_view profile_id, ToolRoute route, std::string_view publisher_slug, std::string_view tool_name,
    std::string_view conversation_id, OperationContext const& context, std::optional<nlohmann::json> const& call_args) {
    auto const prepared = authorization_prepare(route, publisher_slug, tool_name, context, call_args);
    auto locked = TRY(lock_connection());
    GateReads reads(*locked.db);
    auto& db = *locked.db;
    reads.begin();
    // The row already names this profile (as the very text the upsert would write): nothing to write.
    bool const bound = TRY(db.query_one<bool>(
        "SELECT EXISTS (SELECT 1 FROM authorization_conversation_profiles WHERE conversation_id = ?1 AND profile_id = "
        "?2 AND typeof(profile_id) = 'text')",
        conversation_id, profile_id));
    if (!bound) {
        TRY(reads.write([&] {
            return db.execute(
                "INSERT INTO authorization_conversation_profiles (conversation_id, profile_id) VALUES (?1, ?2) ON "
                "CONFLICT(conversation_id) DO UPDATE SET profile_id = excluded.profile_id",
                conversation_id, profile_id);
        }));
    }
    return authorization_decide(reads, route, publisher_slug, tool_name, conversation_id, prepared);
}

}  // namespace tavro::gate
