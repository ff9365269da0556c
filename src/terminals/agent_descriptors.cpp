#include "terminals/agent_descriptors.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/json.hpp"
#include "core/store_file.hpp"
#include "core/unicode.hpp"

template <>
struct tavro::JsonRead<tavro::terminals::TerminalAgentDescriptor> {
    static Result<tavro::terminals::TerminalAgentDescriptor> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct TerminalAgentDescriptor");
        tavro::terminals::TerminalAgentDescriptor descriptor{
            .id = object.required<std::string>("id"),
            .profile_id = object.optional_or<std::string>("profileId", std::string()),
            .title = object.required<std::string>("title"),
            .cli_kind = object.required<tavro::terminals::TerminalCliKind>("cliKind"),
            .launch_mode = object.required<tavro::terminals::TerminalLaunchMode>("launchMode"),
            .cwd = object.optional<std::string>("cwd"),
            .session_id = object.optional<std::string>("sessionId"),
            .session_resumable = object.optional_or<bool>("sessionResumable", false),
            .auto_restore = object.optional_or<bool>("autoRestore", true),
            .created_at = object.required<std::int64_t>("createdAt"),
            .updated_at = object.required<std::int64_t>("updatedAt")};
        return object.finish(std::move(descriptor));
    }
};

namespace tavro::terminals {

nlohmann::ordered_json agent_descriptor_json(TerminalAgentDescriptor const& descriptor) {
    nlohmann::ordered_json out;
    out["id"] = descriptor.id;
    out["profileId"] = descriptor.profile_id;
    out["title"] = descriptor.title;
    out["cliKind"] = json_tag(descriptor.cli_kind);
    out["launchMode"] = json_tag(descriptor.launch_mode);
    out["cwd"] = descriptor.cwd ? nlohmann::ordered_json(*descriptor.cwd) : nlohmann::ordered_json(nullptr);
    out["sessionId"] =
        descriptor.session_id ? nlohmann::ordered_json(*descriptor.session_id) : nlohmann::ordered_json(nullptr);
    out["sessionResumable"] = descriptor.session_resumable;
    out["autoRestore"] = descriptor.auto_restore;
    out["createdAt"] = descriptor.created_at;
    out["updatedAt"] = descriptor.updated_at;
    return out;
}

namespace {

// The bytes of each element of the root's "agents" array, exactly as the file has them, so a
// record kept unread is written back unchanged. `text` is known to be valid JSON.
class AgentRecordScanner {
public:
    explicit AgentRecordScanner(std::string_view text) : m_text(text) {}

    std::vector<std::string> records() {
        std::vector<std::string> out;
        skip_space();
        if (!take('{')) return out;
        skip_space();
        if (take('}')) return out;
        for (;;) {
            skip_space();
            std::size_t const key_start = m_at;
            skip_value();
            std::string_view const key = m_text.substr(key_start, m_at - key_start);
            skip_space();
            if (!take(':')) return {};
            skip_space();
            if (key == "\"agents\"" && peek() == '[') {
                ++m_at;
                skip_space();
                if (take(']')) return out;
                for (;;) {
                    skip_space();
                    std::size_t const start = m_at;
                    skip_value();
                    out.emplace_back(m_text.substr(start, m_at - start));
                    skip_space();
                    if (take(']')) return out;
                    if (!take(',')) return {};
                }
            }
            skip_value();
            skip_space();
            if (!take(',')) return out;
        }
    }

private:
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
    bool take(char c) {
        if (peek() != c) return false;
        ++m_at;
        return true;
    }
    void skip_space() {
        while (m_at < m_text.size() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++m_at;
    }
    void skip_string() {
        ++m_at;
        while (m_at < m_text.size() && peek() != '"')
            m_at += peek() == '\\' ? 2 : 1;
        ++m_at;
    }
    void skip_value() {
        if (peek() == '"') {
            skip_string();
            return;
        }
        if (peek() == '{' || peek() == '[') {
            int depth = 0;
            do {
                if (peek() == '"') {
                    skip_string();
                    continue;
                }
                if (peek() == '{' || peek() == '[') ++depth;
                if (peek() == '}' || peek() == ']') --depth;
                ++m_at;
            } while (depth > 0 && m_at < m_text.size());
            return;
        }
        while (m_at < m_text.size() && peek() != ',' && peek() != '}' && peek() != ']' && peek() != ' ' &&
               peek() != '\n' && peek() != '\r' && peek() != '\t') {
            ++m_at;
        }
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

bool agent_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::filesystem::path descriptors_path(std::filesystem::path const& data_dir) {
    return data_dir / "terminal_agents.json";
}

TerminalAgentStore parse_descriptor_store(std::string_view text) {
    TerminalAgentStore store;
    auto document = parse_strict(text);
    if (!document) return store;
    nlohmann::json const& root = document->root();
    if (!root.is_object()) return store;
    ReadContext root_context(*document);
    if (!root_context.duplicate_keys_of(root).empty()) return store;
    auto const agents = root.find("agents");
    if (agents == root.end()) return store;
    if (!agents->is_array()) return store;
    auto const written = AgentRecordScanner(text).records();
    if (written.size() != agents->size()) return store;
    for (std::size_t i = 0; i < agents->size(); ++i) {
        ReadContext context(*document);
        auto descriptor = JsonRead<TerminalAgentDescriptor>::read((*agents)[i], context);
        if (descriptor) {
            store.agents.push_back({.descriptor = std::move(*descriptor), .unreadable_json = {}});
        } else {
            store.agents.push_back({.descriptor = std::nullopt, .unreadable_json = written[i]});
        }
    }
    return store;
}

TerminalAgentStore read_descriptor_store(std::filesystem::path const& data_dir) {
    if (data_dir.empty()) return {};
    std::ifstream file(descriptors_path(data_dir), std::ios::binary);
    if (!file) return {};
    std::string const text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return {};
    return parse_descriptor_store(text);
}

std::string descriptor_store_text(TerminalAgentStore const& store) {
    if (store.agents.empty()) return "{\n  \"agents\": []\n}";
    // Each element is indented as dump(2) would; a record kept unread goes back byte for byte.
    std::string out = "{\n  \"agents\": [";
    bool first = true;
    for (auto const& record : store.agents) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        if (!record.descriptor) {
            out += record.unreadable_json;
            continue;
        }
        std::string const element = agent_descriptor_json(*record.descriptor).dump(2);
        for (char const c : element) {
            out += c;
            if (c == '\n') out += "    ";
        }
    }
    out += "\n  ]\n}";
    return out;
}

Result<void> write_descriptor_store(std::filesystem::path const& data_dir, TerminalAgentStore const& store) {
    if (data_dir.empty()) return fail("No application data directory");
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    if (error) return fail(error.message());
    return replace_file(descriptors_path(data_dir), descriptor_store_text(store));
}

nlohmann::ordered_json agent_descriptor_list_json(std::vector<TerminalAgentDescriptor> const& descriptors) {
    auto out = nlohmann::ordered_json::array();
    for (auto const& descriptor : descriptors) {
        out.push_back(agent_descriptor_json(descriptor));
    }
    return out;
}

std::optional<TerminalAgentDescriptor> descriptor_from_info(TerminalBufferInfo const& info) {
    if (!info.cli_kind) return std::nullopt;
    return TerminalAgentDescriptor{.id = info.id,
                                   .profile_id = info.profile_id,
                                   .title = info.title,
                                   .cli_kind = *info.cli_kind,
                                   .launch_mode = info.launch_mode,
                                   .cwd = info.cwd,
                                   .session_id = info.session_id,
                                   .session_resumable = info.session_resumable,
                                   .auto_restore = true,
                                   .created_at = info.created_at,
                                   .updated_at = info.updated_at};
}

void upsert_descriptor_in(TerminalAgentStore& store, TerminalAgentDescriptor descriptor) {
    for (auto& record : store.agents) {
        if (!record.descriptor || record.descriptor->id != descriptor.id) continue;
        descriptor.profile_id = record.descriptor->profile_id;
        descriptor.created_at = record.descriptor->created_at;
        descriptor.auto_restore = record.descriptor->auto_restore;
        record.descriptor = std::move(descriptor);
        return;
    }
    store.agents.push_back({.descriptor = std::move(descriptor), .unreadable_json = {}});
}

bool forget_descriptor_in(TerminalAgentStore& store, std::string_view profile_id, std::string_view buffer_id) {
    auto const before = store.agents.size();
    std::erase_if(store.agents, [&](StoredAgentRecord const& record) {
        return record.descriptor && record.descriptor->id == buffer_id && record.descriptor->profile_id == profile_id;
    });
    return store.agents.size() != before;
}

void remove_profile_descriptors_in(TerminalAgentStore& store, std::string_view profile_id) {
    std::erase_if(store.agents, [&](StoredAgentRecord const& record) {
        return record.descriptor && record.descriptor->profile_id == profile_id;
    });
}

std::vector<TerminalAgentDescriptor> list_agent_descriptors(std::filesystem::path const& data_dir,
                                                            std::string_view profile_id) {
    std::vector<TerminalAgentDescriptor> out;
    for (auto& record : read_descriptor_store(data_dir).agents) {
        if (record.descriptor && record.descriptor->profile_id == profile_id)
            out.push_back(std::move(*record.descriptor));
    }
    return out;
}

Result<void> assign_legacy_agent_descriptors(std::filesystem::path const& data_dir, std::string_view profile_id) {
    auto store = read_descriptor_store(data_dir);
    bool changed = false;
    for (auto& record : store.agents) {
        if (!record.descriptor || !record.descriptor->profile_id.empty()) continue;
        record.descriptor->profile_id = std::string(profile_id);
        changed = true;
    }
    if (!changed) return {};
    return write_descriptor_store(data_dir, store);
}

std::vector<std::string> dadod_terminal_project_roots(TerminalAgentStore const& store) {
    std::vector<std::string> out;
    for (auto const& record : store.agents) {
        if (!record.descriptor || !record.descriptor->cwd) continue;
        if (std::find(out.begin(), out.end(), *record.descriptor->cwd) == out.end()) {
            out.push_back(*record.descriptor->cwd);
        }
    }
    return out;
}

bool record_terminal_input_for_resume(TerminalBufferInfo& info, bool& pending_input, std::string_view text) {
    if (info.cli_kind != TerminalCliKind::Claude || !info.session_id || info.session_resumable) return false;
    for (std::size_t offset = 0; offset < text.size();) {
        if (!agent_control_char(unicode::next_scalar(text, offset))) {
            pending_input = true;
            break;
        }
    }
    if (text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos) return false;
    if (!pending_input) return false;
    pending_input = false;
    info.session_resumable = true;
    info.updated_at = unix_millis();
    return true;
}

}  // namespace tavro::terminals
