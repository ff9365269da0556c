#include "credentials/secret_service_backend.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <libsecret/secret.h>

namespace tavro {

namespace {

// The schema name and its two attributes identify every entry we ever stored. Changing any of
// them orphans the user's secrets, so they are fixed for good.
SecretSchema const& credential_schema() {
    static SecretSchema const schema = [] {
        SecretSchema value{};
        value.name = "ai.tavro.desktop.Credential";
        value.flags = SECRET_SCHEMA_NONE;
        value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        value.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return value;
    }();
    return schema;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
};

Error cancelled_error() { return Error{"the keyring call was cancelled", ErrorKind::Cancelled, std::nullopt}; }

Error keyring_error(GError const* error, std::string_view fallback) {
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return cancelled_error();
    std::string message = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
    // D-Bus and I/O failures mean nobody answered on the bus (no session bus, no keyring daemon),
    // as opposed to a keyring that answered and refused (locked, dismissed prompt).
    if (error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)) {
        message = "the system keyring (Secret Service) is not available: " + message;
    }
    return Error{std::move(message), ErrorKind::Unavailable, std::nullopt};
}

// Whether the keyring holds a matching item it keeps locked. A lookup that could not unlock an
// item (a locked collection, a dismissed or impossible prompt) answers "nothing" without an error,
// which must not read as "absent": callers delete or mark what is absent.
// One call's hold on the cancellable it started with.
struct CancellableRef {
    GCancellable* cancellable;
    ~CancellableRef() { g_object_unref(cancellable); }
    bool cancelled() const { return g_cancellable_is_cancelled(cancellable) != FALSE; }
};

Result<bool> has_locked_item(std::string const& service, std::string const& account, GCancellable* cancellable) {
    ErrorHolder holder;
    SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &holder.error);
    if (secret_service == nullptr) return fail(keyring_error(holder.error, "the keyring could not be reached"));
    GHashTable* attributes =
        secret_attributes_build(&credential_schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
    GList* items = secret_service_search_sync(secret_service, &credential_schema(), attributes, SECRET_SEARCH_ALL,
                                              cancellable, &holder.error);
    bool locked = false;
    for (GList* item = items; item != nullptr; item = item->next) {
        if (secret_item_get_locked(SECRET_ITEM(item->data))) locked = true;
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(secret_service);
    if (holder.error != nullptr) return fail(keyring_error(holder.error, "search failed"));
    return locked;
}

}  // namespace

struct KeyringBackend::Cancellation {
    std::mutex mutex;
    GCancellable* current = g_cancellable_new();  // guarded by mutex
    ~Cancellation() { g_object_unref(current); }

    CancellableRef take() {
        std::lock_guard lock(mutex);
        return CancellableRef{G_CANCELLABLE(g_object_ref(current))};
    }
};

KeyringBackend::KeyringBackend() : m_cancellation(std::make_unique<Cancellation>()) {}
KeyringBackend::~KeyringBackend() = default;

void KeyringBackend::cancel_pending() {
    // Kept cancelled: a call that starts later fails at once instead of raising a new prompt.
    GCancellable* cancelled = nullptr;
    {
        std::lock_guard lock(m_cancellation->mutex);
        cancelled = G_CANCELLABLE(g_object_ref(m_cancellation->current));
    }
    g_cancellable_cancel(cancelled);
    g_object_unref(cancelled);
}

Result<std::optional<Secret>> KeyringBackend::get(std::string_view service, std::string_view account) {
    std::string const service_text(service);
    std::string const account_text(account);
    auto const call = m_cancellation->take();
    if (call.cancelled()) return fail(cancelled_error());
    ErrorHolder holder;
    SecretValue* value =
        secret_password_lookup_binary_sync(&credential_schema(), call.cancellable, &holder.error, "service",
                                           service_text.c_str(), "account", account_text.c_str(), nullptr);
    if (holder.error != nullptr) return fail(keyring_error(holder.error, "lookup failed"));
    if (value == nullptr) {
        if (TRY(has_locked_item(service_text, account_text, call.cancellable))) {
            return fail(ErrorKind::Unavailable, "the keyring is locked");
        }
        return std::optional<Secret>();
    }
    gsize length = 0;
    gchar const* bytes = secret_value_get(value, &length);
    Secret secret(std::string_view(bytes, length));
    secret_value_unref(value);  // libsecret wipes its copy
    return std::optional<Secret>(std::move(secret));
}

Result<void> KeyringBackend::set(std::string_view service, std::string_view account, Secret const& value) {
    std::string const service_text(service);
    std::string const account_text(account);
    std::string const label = service_text + " " + account_text;
    auto const bytes = value.expose();
    auto const call = m_cancellation->take();
    if (call.cancelled()) return fail(cancelled_error());
    // The binary form keeps every byte, a NUL included, where the text form would cut it.
    SecretValue* secret = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    ErrorHolder holder;
    gboolean const stored = secret_password_store_binary_sync(
        &credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, call.cancellable, &holder.error,
        "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
    secret_value_unref(secret);
    if (!stored || holder.error != nullptr) return fail(keyring_error(holder.error, "the keyring refused the item"));
    return {};
}

Result<void> KeyringBackend::remove(std::string_view service, std::string_view account) {
    std::string const service_text(service);
    std::string const account_text(account);
    auto const call = m_cancellation->take();
    if (call.cancelled()) return fail(cancelled_error());
    ErrorHolder holder;
    // FALSE without an error: there was nothing to remove, which is what we wanted.
    (void)secret_password_clear_sync(&credential_schema(), call.cancellable, &holder.error, "service",
                                     service_text.c_str(), "account", account_text.c_str(), nullptr);
    if (holder.error != nullptr) return fail(keyring_error(holder.error, "removal failed"));
    return {};
}

Result<std::vector<std::string>> KeyringBackend::accounts(std::string_view service) {
    std::string const service_text(service);
    auto const call = m_cancellation->take();
    if (call.cancelled()) return fail(cancelled_error());
    ErrorHolder holder;
    SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_NONE, call.cancellable, &holder.error);
    if (secret_service == nullptr) return fail(keyring_error(holder.error, "the keyring could not be reached"));
    GHashTable* attributes = secret_attributes_build(&credential_schema(), "service", service_text.c_str(), nullptr);
    // Attributes are readable without unlocking, so a locked item is listed too.
    GList* items = secret_service_search_sync(secret_service, &credential_schema(), attributes, SECRET_SEARCH_ALL,
                                              call.cancellable, &holder.error);
    std::vector<std::string> found;
    for (GList* item = items; item != nullptr; item = item->next) {
        GHashTable* held = secret_item_get_attributes(SECRET_ITEM(item->data));
        if (held == nullptr) continue;
        auto const* account = static_cast<char const*>(g_hash_table_lookup(held, "account"));
        if (account != nullptr) found.emplace_back(account);
        g_hash_table_unref(held);
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(secret_service);
    if (holder.error != nullptr) return fail(keyring_error(holder.error, "search failed"));
    return found;
}

bool secret_service_reachable() {
    KeyringBackend backend;
    return backend.get("ai.tavro.desktop.probe", "reachability").has_value();
}

}  // namespace tavro
