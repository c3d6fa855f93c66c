#include "remote_desktop/connect/host/install.hpp"

#include <unistd.h>

#include <utility>

#include "remote_desktop/connect/channel/transport.hpp"

namespace klv::remote_connect::host {

HostRunInputs inputs_of(HostRun run) {
    HostRunInputs in;
    in.listener = std::exchange(run.listener, -1);
    for (const auto& text : run.candidates)
        if (auto address = transport::parse_candidate(text))
            in.offered.push_back(address->sin_addr);
    in.session_id = std::move(run.session_id);
    in.commands = std::move(run.commands);
    in.sealer = std::move(run.sealer);
    in.opener = std::move(run.opener);
    in.relay = std::move(run.relay);
    in.permissions = protocol::Permissions{run.permissions.control, run.permissions.clipboard};
    in.codec = run.codec;
    in.view_only = run.view_only;
    if (run.on_update) {
        in.on_update = [report = std::move(run.on_update)](const HostUpdate& update) {
            HostRunUpdate out;
            if (const auto* c = std::get_if<HostConnected>(&update))
                out.path = std::string(transport::path_name(c->path));
            if (const auto* p = std::get_if<HostPermissionsApplied>(&update))
                out.permissions = HostPermissions{p->control, p->clipboard};
            report(out);
        };
    }
    return in;
}

void install(ConnectManager& manager, HostWorld world) {
    manager.inner()->set_host_runner(
        [world = std::move(world)](HostRun r) { return run(inputs_of(std::move(r)), world); });
}

}  // namespace klv::remote_connect::host
