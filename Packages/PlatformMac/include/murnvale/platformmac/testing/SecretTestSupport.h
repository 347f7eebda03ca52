// Shared by the tests that keep secrets: a private Secret Service for one test
// process (dbus-run-session with an unlocked gnome-keyring in a temporary
// HOME), and the Simplified-Chinese interface language that the messages are
// compared in.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::testing {

// The message of the product error a call throws, or "(no error)".
template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const MurnvaleError& e) {
        return e.message();
    }
    return "(no error)";
}


// Messages are compared as written: show them in Simplified Chinese.
void useSimplifiedChinese();

// A fresh 0700 folder under the system's temporary folder; removed by the caller.
std::filesystem::path makeTemporaryFolder(const std::string& prefix);

// A session bus with gnome-keyring's secrets component, unlocked, whose HOME
// and XDG_RUNTIME_DIR lie in a temporary folder. It sets DBUS_SESSION_BUS_ADDRESS
// of this process; on destruction it stops and removes its folder. GIO keeps
// one session connection per process, so use one session per test process.
class SecretServiceSession {
public:
    SecretServiceSession();
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    // Empty when the session could not be started (the error says why).
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& home() const { return home_; }

private:
    std::filesystem::path root_;
    std::filesystem::path home_;
    std::string address_;
    std::string error_;
    pid_t pid_ = -1;
    int input_ = -1;  // the session ends when this closes
};

}  // namespace murnvale::testing
