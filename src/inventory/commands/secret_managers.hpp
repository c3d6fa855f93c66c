#pragma once
// The stored password of a server for the commands that hold the shared database (file transfer,
// remote desktop): external_secrets::server_password with the credentials row read under the
// database lock, which is released again before the keyring or the outside manager answers.

#include <optional>

#include "app/dispatch/app_state.hpp"
#include "base/error.hpp"
#include "inventory/external_secrets.hpp"
#include "models/server.hpp"

namespace klv::commands::secret_managers {

Result<std::optional<external_secrets::Secret>> server_password(SharedDatabase& database,
                                                                const models::Server& server);

}  // namespace klv::commands::secret_managers
