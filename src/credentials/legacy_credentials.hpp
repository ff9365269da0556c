#pragma once
// Moving secrets that older releases kept elsewhere: plaintext values of store files into the
// profile-less accounts of the credential store (at every start), and the profile-less secrets
// into the first profile of a pre-profile installation. A value is always written, verified and
// indexed in its new place before its old place is touched, so a run that stops at any point
// leaves every secret readable from at least one place, and running again completes the move.
//
// Each operation holds the credential-store mutation lock for its whole run (callers must not
// hold it) and blocks on the keyring; errors are those of credential_store.hpp plus the messages
// named below.
#include <string_view>

#include "core/result.hpp"

namespace tavro {

class AppHandle;

namespace credential_store {

// The start-up move: the plaintext values of "auth.json" and "mcp-oauth.json" (all profile-less
// kinds but the user session id, which moves on its first read), then every provider key of
// "providers.json" and "oauth.json". The first error ends the run (a blank provider key:
// "provider identifier must not be empty"); what was not moved is tried again at the next start
// and on each read. Start-up logs a failure and carries on.
Result<void> migrate_legacy_credentials(AppHandle const& app);

// Whether a profile-less vendor access or refresh token exists, in the keyring or still in
// plaintext (which this moves into the keyring on the way).
Result<bool> has_legacy_profile_credentials(AppHandle const& app);

// Copies the profile-less secrets into profile `profile_id`, then removes them from their old
// places. A provider secret that cannot be read or copied is left where it is and audited as
// "provider_credential_migration_skipped"; any other failure ends the run.
Result<void> migrate_legacy_profile_credentials(AppHandle const& app, std::string_view profile_id);

}  // namespace credential_store
}  // namespace tavro
