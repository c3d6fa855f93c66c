#pragma once
// A real Secret Service for tests: a private dbus-daemon (no service activation, so nothing else
// starts behind the test's back) and, unless asked for a bus without one, gnome-keyring-daemon
// with an unlocked login collection, both in a temporary folder. The process's
// DBUS_SESSION_BUS_ADDRESS points at the private bus. The daemons die with the test process even
// when it crashes.
//
// Install it once per test executable with
//   ::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment(...)),
// because the D-Bus session connection is made once per process.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

class SecretServicePeer {
  public:
    enum class Mode { Keyring, BusOnly };
    explicit SecretServicePeer(Mode mode);
    ~SecretServicePeer();
    SecretServicePeer(const SecretServicePeer&) = delete;
    SecretServicePeer& operator=(const SecretServicePeer&) = delete;

    const std::string& address() const { return address_; }

    // Runs secret-tool (or gdbus) against this bus.
    ProcessResult secret_tool(const std::vector<std::string>& args,
                              const std::string& stdin_data = "") const;
    ProcessResult gdbus(const std::vector<std::string>& args) const;

    // Locks and unlocks the login collection the way a screen lock would.
    void lock_login_collection() const;

  private:
    pid_t spawn(const std::vector<std::string>& argv, const std::string& stdin_data);
    static void stop(pid_t& pid);
    std::vector<std::string> environment() const;

    TempDir dir_;
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
};

class SecretServiceEnvironment : public ::testing::Environment {
  public:
    explicit SecretServiceEnvironment(SecretServicePeer::Mode mode) : mode_(mode) {}
    void SetUp() override;
    void TearDown() override;
    static SecretServicePeer& peer();

  private:
    SecretServicePeer::Mode mode_;
};

}  // namespace klv::test
