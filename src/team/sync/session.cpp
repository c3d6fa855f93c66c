#include "team/sync/session.hpp"

namespace klv::team_sync {

TeamError TeamError::sync(SyncError e) {
    TeamError out(Kind::Sync);
    out.sync_ = std::move(e);
    return out;
}

TeamError TeamError::org(OrgError e) {
    TeamError out(Kind::Org);
    out.org_ = std::move(e);
    return out;
}

TeamError TeamError::pin(team_store::PinError e) {
    TeamError out(Kind::Pin);
    out.pin_ = std::move(e);
    return out;
}

TeamError TeamError::stopped(std::string reason) {
    TeamError out(Kind::Stopped);
    out.reason_ = std::move(reason);
    return out;
}

TeamError TeamError::database(Error cause) {
    TeamError out(Kind::Database);
    out.cause_ = std::move(cause);
    return out;
}

std::string TeamError::text() const {
    switch (kind_) {
        case Kind::Sync:
            return sync_.text();
        case Kind::Org:
            return org_.text();
        case Kind::Pin:
            return std::string(pin_->display());
        case Kind::Stopped:
            return std::string(kStoppedPrefix) + reason_;
        case Kind::Database:
            return std::string(kTeamDatabaseText);
    }
    return std::string(kTeamDatabaseText);
}

nlohmann::ordered_json to_json(const TeamReport& r) {
    nlohmann::ordered_json j;
    j["errors"] = r.errors;
    j["key_alerts"] = r.key_alerts;
    j["unverified"] = r.unverified;
    j["vaults"] = r.vaults;
    j["pulled"] = r.pulled;
    j["pushed"] = r.pushed;
    j["failures"] = r.failures;
    j["sealed"] = r.sealed;
    j["rekeyed"] = r.rekeyed;
    j["access_changed"] = r.access_changed;
    return j;
}

}  // namespace klv::team_sync
