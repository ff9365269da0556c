#pragma once
// What the credential-store tests share: an in-memory keyring with injectable faults, a file
// writer that can die midway, and an application (private home, real store files on disk, the
// state registry) that can be restarted from what is on disk, as after a crash.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "credentials/credential_store.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::test {

// Counts the steps that reach the keyring or the disk. With a limit set, every step after the
// limit fails, as if the process had died there: nothing after it reaches anything that lasts.
// Or one single step fails (an error the operation sees and handles) and the rest go through.
class StepBudget {
public:
    void die_after(int steps) { m_remaining = steps; }
    void fail_step(int step) { m_fail_at = m_taken + step; }
    void unlimited() {
        m_remaining.reset();
        m_fail_at.reset();
    }
    // False once the budget is spent, and for the one failing step.
    bool take() {
        ++m_taken;
        if (m_fail_at && *m_fail_at == m_taken - 1) return false;
        if (!m_remaining) return true;
        if (*m_remaining <= 0) return false;
        --*m_remaining;
        return true;
    }
    int taken() const { return m_taken; }
    bool dead() const { return m_remaining && *m_remaining <= 0; }

private:
    std::optional<int> m_remaining;
    std::optional<int> m_fail_at;
    int m_taken = 0;
};

enum class KeyringOp { Get, Set, Remove, Search };

class FakeKeyring final : public SecureBackend {
public:
    struct Call {
        KeyringOp op;
        std::string account;
    };
    // Returns an error text to fail the call with, or nullopt to let it through.
    using Fault = std::function<std::optional<std::string>(KeyringOp op, std::string const& account)>;

    explicit FakeKeyring(StepBudget& budget) : m_budget(budget) {}
    ~FakeKeyring() override = default;

    Result<std::optional<Secret>> get(std::string_view service, std::string_view account) override {
        TRY(enter(KeyringOp::Get, account));
        auto found = m_entries.find(key(service, account));
        if (found == m_entries.end()) return std::optional<Secret>();
        std::string value = found->second;
        if (garble_next_read) {
            garble_next_read = false;
            value += "?";
        }
        return std::optional<Secret>(Secret(value));
    }
    Result<void> set(std::string_view service, std::string_view account, Secret const& value) override {
        TRY(enter(KeyringOp::Set, account));
        m_entries[key(service, account)] = std::string(value.expose());
        if (garble_reads_after_set) garble_next_read = true;
        return {};
    }
    Result<void> remove(std::string_view service, std::string_view account) override {
        TRY(enter(KeyringOp::Remove, account));
        m_entries.erase(key(service, account));
        return {};
    }
    Result<std::vector<std::string>> accounts(std::string_view service) override {
        TRY(enter(KeyringOp::Search, ""));
        std::vector<std::string> found;
        std::string const prefix = std::string(service) + '\n';
        for (auto const& [entry, value] : m_entries)
            if (entry.starts_with(prefix)) found.push_back(entry.substr(prefix.size()));
        return found;
    }

    std::optional<std::string> value(std::string_view account) const {
        auto found = m_entries.find(key(kAppIdentifier, account));
        if (found == m_entries.end()) return std::nullopt;
        return found->second;
    }
    void put(std::string_view account, std::string value) {
        m_entries[key(kAppIdentifier, account)] = std::move(value);
    }
    void erase(std::string_view account) { m_entries.erase(key(kAppIdentifier, account)); }
    std::size_t size() const { return m_entries.size(); }

    std::vector<Call> const& calls() const { return m_calls; }
    void clear_calls() { m_calls.clear(); }

    Fault fault;
    // The next read after each set answers a different value: a keyring that mangles writes.
    bool garble_reads_after_set = false;

private:
    static std::string key(std::string_view service, std::string_view account) {
        return std::string(service) + '\n' + std::string(account);
    }
    Result<void> enter(KeyringOp op, std::string_view account) {
        m_calls.push_back({op, std::string(account)});
        if (!m_budget.take()) return fail(ErrorKind::Unavailable, "the process is gone");
        if (fault) {
            if (auto error = fault(op, std::string(account))) return fail(ErrorKind::Unavailable, *error);
        }
        return {};
    }

    StepBudget& m_budget;
    std::map<std::string, std::string> m_entries;
    std::vector<Call> m_calls;
    bool garble_next_read = false;
};

// Writes store files for real, counting them, unless the budget is spent or a write is told to
// fail (a full disk).
class StepWriter final : public FileWriter {
public:
    explicit StepWriter(StepBudget& budget) : m_budget(budget) {}
    ~StepWriter() override = default;

    Result<void> write_all(int fd, std::string_view bytes) const override {
        ++m_writes;
        if (!m_budget.take()) return fail(ErrorKind::Io, "the process is gone");
        if (failing_writes > 0) {
            --failing_writes;
            return fail(ErrorKind::Io, "No space left on device");
        }
        return posix_file_writer().write_all(fd, bytes);
    }
    int writes() const { return m_writes; }

    mutable int failing_writes = 0;

private:
    StepBudget& m_budget;
    mutable int m_writes = 0;
};

// One application with a fake keyring and real files in a private home.
class CredentialApp {
public:
    CredentialApp() { start(); }

    AppHandle& handle() { return *m_app; }
    FakeKeyring& keyring() { return *m_keyring; }
    StepBudget& budget() { return m_budget; }
    StepWriter& writer() { return m_writer; }
    AppPaths const& paths() const { return m_paths; }
    StateRegistry& states() { return *m_states; }

    // Starts over from what is on disk and in the keyring: memory is gone, as after a crash.
    void restart() {
        m_budget.unlimited();
        start();
    }
    // The same process without a CredentialStoreState.
    void drop_state() {
        m_states = std::make_unique<StateRegistry>();
        make_handle();
    }
    // Puts another backend behind the store (the real keyring, for instance); a restart keeps it.
    void use_backend(std::shared_ptr<SecureBackend> backend, std::string service) {
        m_backend = std::move(backend);
        m_service = std::move(service);
        m_states = std::make_unique<StateRegistry>();
        (void)m_states->put(std::make_shared<CredentialStoreState>(m_backend, m_service));
        make_handle();
    }
    // For asynchronous commands.
    void use_runtime(Runtime& runtime) {
        m_runtime = &runtime;
        make_handle();
    }

    std::filesystem::path file_path(std::string_view name) const { return m_paths.data_dir() / std::string(name); }
    bool file_exists(std::string_view name) const { return std::filesystem::exists(file_path(name)); }
    // The file as it is on disk (an empty object when missing).
    nlohmann::json file(std::string_view name) const {
        std::ifstream in(file_path(name));
        if (!in) return nlohmann::json::object();
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str());
    }
    std::string file_text(std::string_view name) const {
        std::ifstream in(file_path(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Puts a file on disk the way an older release left it, then restarts so it is read.
    void seed_file(std::string_view name, nlohmann::json const& content) {
        std::filesystem::create_directories(m_paths.data_dir());
        std::ofstream(file_path(name)) << content.dump();
        restart();
    }
    // The index category as saved on disk.
    std::vector<std::string> index(std::string_view category) const {
        auto const metadata = file(credential_store::kMetadataStore);
        if (!metadata.contains(category)) return {};
        return metadata.at(std::string(category)).get<std::vector<std::string>>();
    }

private:
    void start() {
        m_stores = std::make_unique<StoreFiles>(m_paths.data_dir(), m_writer);
        m_states = std::make_unique<StateRegistry>();
        if (m_backend) {
            (void)m_states->put(std::make_shared<CredentialStoreState>(m_backend, m_service));
        } else {
            (void)m_states->put(std::make_shared<CredentialStoreState>(m_keyring));
        }
        make_handle();
    }
    // Replaced in place, so a dispatcher holding the handle sees the new services.
    void make_handle() {
        m_app.emplace(AppHandle::Services{
            .paths = &m_paths, .stores = m_stores.get(), .states = m_states.get(), .runtime = m_runtime});
    }

    TempAppData m_home;
    AppPaths m_paths = m_home.paths();
    StepBudget m_budget;
    std::shared_ptr<FakeKeyring> m_keyring = std::make_shared<FakeKeyring>(m_budget);
    std::shared_ptr<SecureBackend> m_backend;  // set by use_backend
    std::string m_service;
    StepWriter m_writer{m_budget};
    std::unique_ptr<StoreFiles> m_stores;
    std::unique_ptr<StateRegistry> m_states;
    Runtime* m_runtime = nullptr;
    std::optional<AppHandle> m_app;
};

// The page's call path over the system's command table, against a CredentialApp.
class CommandHarness {
public:
    CommandHarness() { env.use_runtime(*m_runtime); }
    ~CommandHarness() { m_runtime->stop(); }

    CommandAnswer call(std::string name, nlohmann::json const& arguments = nlohmann::json::object()) {
        return m_caller.call(std::move(name), arguments);
    }
    // The resolved value, or the rejection text prefixed with "error: ".
    nlohmann::json answer(std::string name, nlohmann::json const& arguments = nlohmann::json::object()) {
        auto const answered = call(std::move(name), arguments);
        if (answered.resolved()) return answered.value();
        return "error: " + answered.value().get<std::string>();
    }

    CredentialApp env;

private:
    static std::unique_ptr<Runtime> start_runtime() {
        auto started = Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
        if (!started) throw std::runtime_error(started.error().message);
        return std::move(*started);
    }
    std::unique_ptr<Runtime> m_runtime = start_runtime();
    CommandDispatcher m_dispatcher{command_table(), env.handle()};
    HeadlessCaller m_caller{m_dispatcher};
};

inline std::optional<std::string> exposed(Result<std::optional<Secret>> const& read) {
    if (!read || !read->has_value()) return std::nullopt;
    return std::string((*read)->expose());
}

}  // namespace tavro::test
