// The command dispatcher cancels the keyring's waiting calls at exit, which needs the keyring
// interface's key function. The store's own file, which defines it, brings the keyring with it, so
// the targets that take the dispatcher get that one function here.
#include "credentials/credential_store.hpp"

tavro::SecureBackend::~SecureBackend() = default;
