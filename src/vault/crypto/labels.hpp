#pragma once
// The associated-data labels that bind each vault ciphertext to its role (and the prefix of the
// bytes a membership grant signs). NEVER change a value: data written under one label cannot be
// read under another, so every writer and reader of a vault (the passwords stand-in of the tests
// included) takes them from here.
#include <array>
#include <string_view>

namespace tavro::vault {

inline constexpr std::string_view LABEL_ACCOUNT_KEY_WRAP = "tavro.vault.acct1";
inline constexpr std::string_view LABEL_RECOVERY_KEY_WRAP = "tavro.vault.recov1";
inline constexpr std::string_view LABEL_KEM_PRIVATE_WRAP = "tavro.vault.kem-private.1";
inline constexpr std::string_view LABEL_SIGNING_PRIVATE_WRAP = "tavro.vault.signing-private.1";
inline constexpr std::string_view LABEL_VAULT_NAME = "tavro.vname";
inline constexpr std::string_view LABEL_VAULT_DESCRIPTION = "tavro.vault.descr1";
inline constexpr std::string_view LABEL_ITEM_CONTENT_KEY = "tavro.vault.ikey1";
inline constexpr std::string_view LABEL_ITEM_BODY = "tv.ib";
inline constexpr std::string_view LABEL_ITEM_TITLE = "tv.ttl";
inline constexpr std::string_view LABEL_ITEM_METADATA = "tavro.vault.md";
inline constexpr std::string_view LABEL_ITEM_TAGS = "tv.tg";
inline constexpr std::string_view LABEL_MEMBERSHIP_GRANT = "tavro.vault.membership-grant.1";

// Every label, for the checks that they keep their lengths and stay distinct.
inline constexpr std::array<std::string_view, 12> kAllLabels{
    LABEL_ACCOUNT_KEY_WRAP, LABEL_RECOVERY_KEY_WRAP, LABEL_KEM_PRIVATE_WRAP, LABEL_SIGNING_PRIVATE_WRAP,
    LABEL_VAULT_NAME,       LABEL_VAULT_DESCRIPTION, LABEL_ITEM_CONTENT_KEY, LABEL_ITEM_BODY,
    LABEL_ITEM_TITLE,       LABEL_ITEM_METADATA,     LABEL_ITEM_TAGS,        LABEL_MEMBERSHIP_GRANT};

static_assert(LABEL_ACCOUNT_KEY_WRAP.size() == 17);
static_assert(LABEL_RECOVERY_KEY_WRAP.size() == 18);
static_assert(LABEL_KEM_PRIVATE_WRAP.size() == 25);
static_assert(LABEL_SIGNING_PRIVATE_WRAP.size() == 29);
static_assert(LABEL_VAULT_NAME.size() == 11);
static_assert(LABEL_VAULT_DESCRIPTION.size() == 18);
static_assert(LABEL_ITEM_CONTENT_KEY.size() == 17);
static_assert(LABEL_ITEM_BODY.size() == 5);
static_assert(LABEL_ITEM_TITLE.size() == 6);
static_assert(LABEL_ITEM_METADATA.size() == 14);
static_assert(LABEL_ITEM_TAGS.size() == 5);
static_assert(LABEL_MEMBERSHIP_GRANT.size() == 30);

}  // namespace tavro::vault
