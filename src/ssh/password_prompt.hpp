#pragma once
// Which password prompts of ssh a stored password may answer. ssh names the account it signs in
// to in its password prompts ("user@host's password:", or "(user@host) Password:" for
// keyboard-interactive), and that name is the only thing that tells a bastion's prompt from the
// target's: keyboard-interactive texts come from the server, so anything that is not exactly one
// of these two forms, naming exactly the expected account, is left to the user.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/askpass_relay.hpp"
#include "ssh/prompt_broker.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::password_prompt {

// Whether `text` reads as "user@host": split at its last "@", both sides non-empty, and neither
// holding whitespace, a control character, an apostrophe or a parenthesis (the user part may
// itself hold "@").
bool is_user_at_host(std::string_view text);

// The "user@host" that a password prompt of ssh names, with surrounding whitespace ignored:
// "{user}@{host}'s password:" (exact case) or "({user}@{host}) password:" (the last word in any
// ASCII case). Nothing for any other text. The view points into `prompt`.
std::optional<std::string_view> asker_of(std::string_view prompt);

// A stored password and the one account ("user@name", as ssh shows it) it belongs to.
struct StoredPassword {
    std::string asker;
    vault_crypto::SecretString password;
    bool used = false;
};

// Who a run's prompts belong to, as the prompt broker shows them.
struct RunIdentity {
    std::optional<std::string> server_id;
    std::optional<std::string> server_name;
};

// The answering side of one run's askpass relay. A secret prompt naming exactly the asker of a
// stored password is answered with it, once per run (ssh asks once, with
// NumberOfPasswordPrompts=1; a second prompt means the password was refused, and repeating it
// would only count against the account). Everything else goes to the prompt broker when a
// prompt can be shown and the run is attended, and is otherwise declined at once (a notice is
// acknowledged). The relay hands it one request at a time.
class StoredPasswordRouting {
  public:
    StoredPasswordRouting(std::vector<StoredPassword> stored, RunIdentity identity,
                          bool unattended);

    auth_prompt::Answer answer(const auth_prompt::Request& request);
    // The run's handle at the broker, to withdraw its waiting prompts when the run ends.
    const auth_prompt::RunToken& run() const { return run_; }

  private:
    std::vector<StoredPassword> stored_;
    RunIdentity identity_;
    bool unattended_;
    auth_prompt::RunToken run_;
};

}  // namespace klv::password_prompt
