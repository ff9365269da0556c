// The keyring interface's own members, in a file of their own: the targets that take the command
// dispatcher need them without the store and the keyring it brings.
#include "credentials/credential_store.hpp"

namespace tavro {

SecureBackend::~SecureBackend() = default;

Result<std::vector<std::string>> SecureBackend::accounts(std::string_view) {
    return fail(ErrorKind::Unavailable, "this credential store cannot list its entries");
}

}  // namespace tavro
