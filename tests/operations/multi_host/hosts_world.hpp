#pragma once
// The world of a multi-host test: the loopback sshd command world with hosts that play a role.
// Each host's sessions get KLV_HOST_ROLE (ok, fail, hang, slowhealth, badhealth), which the test
// command and the health check below read; a server saved on a port where nothing listens is a
// host that is down. Events to the page are kept in order, and the engine waits on a manual
// clock, so that a pause lasts until the test moves the clock.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/dispatch/page_events.hpp"
#include "app/dispatch/ssh_world.hpp"
#include "base/clock.hpp"
#include "operations/multi_host/commands.hpp"

namespace klv::test {

// The hanging role sleeps for KLV_HANG, 300 s and a fraction made of the test's pid, so that
// `hang_pattern()` finds this test's sleep and never one of another test running beside it.
inline constexpr const char* kRoleCommand =
    "case \"$KLV_HOST_ROLE\" in fail) echo broken >&2; exit 3;; hang) sleep \"$KLV_HANG\";; esac; "
    "uname -n";
inline constexpr const char* kRoleHealth =
    "case \"$KLV_HOST_ROLE\" in slowhealth) sleep 3;; badhealth) exit 1;; esac; test -d /";

class HostsWorld : public SshCommandWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_world(std::chrono::seconds(120)));
        commands::multi_host::Options options;
        options.clock = &clock;
        options.engine.command_limit = std::chrono::seconds(20);
        customise(options);
        dispatch::CommandTable table;
        commands::multi_host::register_commands(table, options);
        serve(std::move(table));
        sink_ = std::make_unique<dispatch::page_events::ScopedSink>(
            [this](std::string_view name, std::string payload, std::optional<std::string_view>) {
                std::lock_guard lock(events_mutex_);
                events_.push_back({std::string(name), nlohmann::json::parse(payload)});
                events_cv_.notify_all();
                return Status{};
            });
    }
    void TearDown() override {
        sink_.reset();
        SshCommandWorld::TearDown();
    }
    // A test's own engine options (limits).
    virtual void customise(commands::multi_host::Options&) {}

    // Starts a host with `role` and saves it as the server `id`.
    // `path`, when given, is the PATH of its sessions.
    Sshd& start_host(const std::string& id, const std::string& role,
                     const std::string& environment = "staging",
                     std::optional<std::string> path = std::nullopt) {
        SshdOptions options;
        options.extra_config.push_back("SetEnv KLV_HOST_ROLE=" + role + " KLV_HANG=" + hang_time() +
                                       " HOME=" + home_.path().string() +
                                       (path ? " PATH=" + *path : ""));
        hosts_.push_back(std::make_unique<Sshd>(std::move(options)));
        Sshd& sshd = *hosts_.back();
        std::vector<const Sshd*> all;
        for (const auto& s : hosts_)
            all.push_back(s.get());
        trust(all);
        add_server(id, sshd);
        set_environment(id, environment);
        return sshd;
    }
    // The hanging role's remote sleep, as `pgrep -f` reads it.
    static std::string hang_pattern() { return "^sleep 300[.]" + std::to_string(::getpid()) + "$"; }
    static std::string hang_time() { return "300." + std::to_string(::getpid()); }

    // A saved server on a port where nothing listens.
    void add_down_host(const std::string& id) {
        ASSERT_FALSE(hosts_.empty()) << "start a host first: the down one borrows its key";
        const Sshd& any = *hosts_.front();
        auto db = state->db.lock();
        auto st = db->prepare(
            "INSERT INTO servers (id, name, host, port, username, private_key_path, created_at, "
            "updated_at) VALUES (?1, ?1, '127.0.0.1', CAST(?2 AS INTEGER), ?3, ?4, "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        ASSERT_TRUE(st);
        const std::vector<std::string> args{id, std::to_string(free_port()), any.user(),
                                            any.user_key().string()};
        for (std::size_t i = 0; i < args.size(); ++i)
            ASSERT_TRUE(st->bind(static_cast<int>(i + 1), args[i]));
        ASSERT_TRUE(st->run());
    }
    void set_environment(const std::string& id, const std::string& environment) {
        auto db = state->db.lock();
        auto st = db->prepare("UPDATE servers SET environment = ?1 WHERE id = ?2");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, environment));
        ASSERT_TRUE(st->bind(2, id));
        ASSERT_TRUE(st->run());
    }

    static nlohmann::json request(std::vector<std::string> ids, std::string command = kRoleCommand,
                                  std::uint32_t concurrency = 4) {
        return {{"server_ids", ids},
                {"command", command},
                {"concurrency", concurrency},
                {"production_confirmed", false},
                {"destructive_confirmed", false}};
    }

    struct Event {
        std::string name;
        nlohmann::json payload;
    };
    std::vector<Event> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }
    // Waits until an event satisfies `match`; false after the reply limit.
    template <class Match>
    bool wait_event(Match match) {
        std::unique_lock lock(events_mutex_);
        return events_cv_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& e : events_)
                if (match(e.payload)) return true;
            return false;
        });
    }
    bool wait_status(const std::string& id, const std::string& status) {
        return wait_event([&](const nlohmann::json& p) {
            return p.value("id", "") == id && p.value("status", "") == status;
        });
    }
    // The status of every "multi-host-progress" event of a run, in order.
    std::vector<std::string> statuses(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.name == "multi-host-progress" && e.payload.value("id", "") == id)
                out.push_back(e.payload.value("status", ""));
        return out;
    }
    // The stored row of a run as the list would read it.
    nlohmann::json stored(const std::string& id) {
        auto db = state->db.lock();
        auto st = db->prepare(
            "SELECT status, results_json, host_count, success_count FROM multi_host_runs WHERE "
            "id = ?1");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind(1, id));
        if (!st->step().value_or(false)) return nullptr;
        return {{"status", st->column_text(0)},
                {"results", nlohmann::json::parse(st->column_text(1))},
                {"host_count", st->column_int64(2)},
                {"success_count", st->column_int64(3)}};
    }

    clock::testing::ManualClock clock;

  private:
    std::vector<std::unique_ptr<Sshd>> hosts_;
    std::mutex events_mutex_;
    std::condition_variable events_cv_;
    std::vector<Event> events_;
    std::unique_ptr<dispatch::page_events::ScopedSink> sink_;
};

}  // namespace klv::test
