#pragma once
// The application's access script runner: script mode over the server's own route, up to five
// minutes, with the usual sign-in prompts. It blocks the calling thread for the whole run.

#include <chrono>

#include "os/process_group.hpp"
#include "team/access/pass.hpp"

namespace klv::team_access {

inline constexpr std::chrono::seconds kScriptRunLimit{300};

class SshRunner final : public ScriptRunner {
  public:
    // For passes nobody watches: batch mode, so that a password login with nothing stored fails
    // before ssh starts instead of raising a prompt, and `cancel` ends a run (at quitting).
    static SshRunner unattended(child_cancel::Flag cancel);

    Result<models::CommandOutput> run(const models::Server& server,
                                      std::string_view script) const override;

  private:
    bool unattended_ = false;
    child_cancel::Flag cancel_;
};

}  // namespace klv::team_access
