/*
 * Turns events about leases, approvals and decisions into rows of one SQLite table and reads them
 * back for display. The AuditContext builders pick which optional columns fit an event, record()
 * writes one row from them, and read_entries() with to_ordered_json() makes the way back. Expiries
 * differ: record_lease_expiries() derives them from the capability_leases table, so that table
 * must exist as well. No state is kept here between calls, but init_schema() has to run before the
 * other database functions.
 */
#include "gate/authorization_audit.hpp"

#include <array>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/sqlite.hpp"
#include "gate/capability_lease.hpp"

namespace tavro::gate {
namespace {

// Indexed by the enumerator's numeric value, so the order must follow AuditEvent exactly:
// LeaseUsed is 2 and yields "lease_used". An enumerator added or moved there needs the same change
// here. The names are stored in rows, and record_lease_expiries() spells "lease_expired" out in
// its SQL, so renaming one splits old rows from new.
constexpr std::array<std::string_view, 13> kAuditEventNames{
    "lease_granted",    "lease_auto_granted", "lease_used",        "lease_denied",    "lease_expired",
    "lease_revoked",    "approval_requested", "approval_approved", "approval_denied", "approval_skipped",
    "approval_expired", "decision_granted",   "decision_denied"};

}  // namespace

std::string_view audit_event_name(AuditEvent event) { return kAuditEventNames[static_cast<std::size_t>(event)]; }

AuditContext AuditContext::for_decision(ToolRoute route, std::string_view publisher_slug, std::string_view tool_name) {
    // No lease or approval id is passed in, so subject_id stays empty and the entry is told apart
    // by route, publisher and tool.
    return AuditContext{.subject_id = std::nullopt,
                        .route = std::string(route_name(route)),
                        .publisher_slug = std::string(publisher_slug),
                        .tool_name = std::string(tool_name),
                        .detail = std::nullopt};
}

AuditContext AuditContext::for_request(OperationRequest const& request, std::optional<std::string_view> lease_id) {
    AuditContext context;
    if (lease_id) context.subject_id = std::string(*lease_id);
    context.route = std::string(route_name(request.route));
    context.publisher_slug = request.publisher_slug;
    context.tool_name = request.tool_name;
    // What lands in detail depends on the route; if the request lacks that member, detail stays
    // empty and the entry is still written.
    switch (request.route) {
        case ToolRoute::Shell:
        case ToolRoute::Skill:
            // Only the program's name is kept, not its arguments: "/usr/bin/git push origin"
            // leaves "git" in the trail.
            if (request.command) context.detail = command_program(*request.command);
            break;
        case ToolRoute::Web:
            context.detail = request.host;
            break;
        case ToolRoute::Gateway:
        case ToolRoute::Tavro:
        case ToolRoute::Mcp:
            context.detail = request.target;
            break;
    }
    return context;
}

AuditContext AuditContext::for_approval(std::string_view approval_id, std::string_view route,
                                        std::string_view publisher_slug, std::string_view tool_name) {
    // The route arrives as text here and is stored as given, without a check that it is one of the
    // names route_name() yields.
    return AuditContext{.subject_id = std::string(approval_id),
                        .route = std::string(route),
                        .publisher_slug = std::string(publisher_slug),
                        .tool_name = std::string(tool_name),
                        .detail = std::nullopt};
}

AuditContext AuditContext::for_auto_lease(CapabilityLease const& lease, std::string_view policy_id) {
    AuditContext context;
    context.subject_id = lease.id;
    // A lease labelled "Build" from policy p1 reads "Build — auto-granted from standing policy
    // p1", which sets it apart from the bare label that for_lease() stores.
    context.detail = fmt::format("{} \u2014 auto-granted from standing policy {}", lease.label, policy_id);
    return context;
}

AuditContext AuditContext::for_lease(CapabilityLease const& lease) {
    AuditContext context;
    context.subject_id = lease.id;
    context.detail = lease.label;
    return context;
}

nlohmann::ordered_json to_ordered_json(AuditEntry const& entry) {
    // An ordered object keeps the order of insertion, so the order of these assignments is the
    // order of the keys in the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = entry.id;
    out["conversationId"] = entry.conversation_id;
    out["event"] = entry.event;
    auto const& context = entry.context;
    if (context.subject_id) out["subjectId"] = *context.subject_id;
    if (context.route) out["route"] = *context.route;
    if (context.publisher_slug) out["publisherSlug"] = *context.publisher_slug;
    if (context.tool_name) out["toolName"] = *context.tool_name;
    if (context.detail) out["detail"] = *context.detail;
    out["createdAt"] = entry.created_at;
    return out;
}

namespace authorization_audit {

Result<void> init_schema(database::Db& db) {
    // Running this again is harmless, but IF NOT EXISTS also means a changed column list would not
    // reach a table that is already there. AUTOINCREMENT never hands out an id twice, which lets
    // read_entries() take id order as age. The subject index serves the NOT EXISTS lookup in
    // record_lease_expiries().
    return db.execute_batch(
        "CREATE TABLE IF NOT EXISTS authorization_audit ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " conversation_id TEXT NOT NULL,"
        " event TEXT NOT NULL,"
        " subject_id TEXT,"
        " route TEXT,"
        " publisher_slug TEXT,"
        " tool_name TEXT,"
        " detail TEXT,"
        " created_at TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS idx_authorization_audit_conversation ON authorization_audit(conversation_id);"
        "CREATE INDEX IF NOT EXISTS idx_authorization_audit_subject ON authorization_audit(subject_id);");
}

Result<void> record(database::Db& db, std::string_view conversation_id, AuditEvent event, AuditContext const& context,
                    std::string_view at) {
    // The time comes from the caller, so an entry can carry the same timestamp as the change it
    // reports. No transaction is opened here; the row belongs to the caller's, if one is open.
    TRY(db.execute(
        "INSERT INTO authorization_audit (conversation_id, event, subject_id, route, publisher_slug, tool_name, "
        "detail, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        conversation_id, audit_event_name(event), context.subject_id, context.route, context.publisher_slug,
        context.tool_name, context.detail, at));
    return {};
}

Result<void> record_lease_expiries(database::Db& db, std::string_view conversation_id, std::string_view now) {
    // The test on expires_at mirrors is_live(), which needs a time after now, so a lease is either
    // live or due here. Both compare timestamps as text, which is right only while they share one
    // format. created_at gets the time of the sweep: a lease that lapsed at 10:00 and is swept at
    // 10:07 is stored with 10:07. NOT EXISTS makes a repeated sweep add nothing.
    TRY(db.execute(
        "INSERT INTO authorization_audit (conversation_id, event, subject_id, created_at) "
        "SELECT l.conversation_id, 'lease_expired', l.id, ?2 FROM capability_leases l "
        "WHERE l.conversation_id = ?1 AND l.revoked = 0 AND l.expires_at <= ?2 "
        "AND NOT EXISTS (SELECT 1 FROM authorization_audit a WHERE a.event = 'lease_expired' AND a.subject_id = l.id)",
        conversation_id, now));
    return {};
}

Result<std::vector<AuditEntry>> read_entries(database::Db& db, std::string_view conversation_id, std::uint32_t limit) {
    using Row =
        std::tuple<std::int64_t, std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                   std::optional<std::string>, std::optional<std::string>, std::optional<std::string>, std::string>;
    // SQLite reads a negative LIMIT as no limit; widening from an unsigned 32-bit value can't
    // produce one, and a limit of 0 returns no rows.
    auto rows = TRY(db.query_all<Row>(
        "SELECT id, conversation_id, event, subject_id, route, publisher_slug, tool_name, detail, created_at FROM "
        "authorization_audit WHERE conversation_id = ?1 ORDER BY id DESC LIMIT ?2",
        conversation_id, static_cast<std::int64_t>(limit)));
    std::vector<AuditEntry> entries;
    entries.reserve(rows.size());
    // Bound by non-const reference so that the strings can be moved out of rows, which is not used
    // again.
    for (auto& [id, conversation, event, subject, route, publisher, tool, detail, created_at] : rows) {
        entries.push_back(AuditEntry{.id = id,
                                     .conversation_id = std::move(conversation),
                                     .event = std::move(event),
                                     .context = AuditContext{.subject_id = std::move(subject),
                                                             .route = std::move(route),
                                                             .publisher_slug = std::move(publisher),
                                                             .tool_name = std::move(tool),
                                                             .detail = std::move(detail)},
                                     .created_at = std::move(created_at)});
    }
    return entries;
}

}  // namespace authorization_audit
}  // namespace tavro::gate
