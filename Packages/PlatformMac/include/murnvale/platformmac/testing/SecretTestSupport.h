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

// The index key's messages as the Simplified-Chinese table words them for
// this desktop: the generic read failure with its status, and the three
// keyring states, which carry none.
inline std::string readMessage(int status) {
    return "无法读取索引密钥（" + std::to_string(status) + "）。请点击侧栏的‘重新连接’，并在提示时解锁系统密钥环。已有索引不会被覆盖。";  // not-localized: a rendered text
}
inline const std::string kLockedKeyring =
    "索引密钥暂不可用：系统密钥环已锁定。请解锁密钥环，然后点击侧栏的“重新连接”。已有索引不会被覆盖。";
inline const std::string kNoSecretService =
    "索引密钥暂不可用：没有正在运行的密钥环服务（Secret Service）。请启动密钥环，例如 "
    "gnome-keyring，然后点击侧栏的“重新连接”。已有索引不会被覆盖。";
inline const std::string kUnlockDismissed =
    "索引密钥暂不可用：密钥环的解锁请求已取消。请点击侧栏的“重新连接”，并在提示时解锁密钥环。已有索引不会被覆盖。";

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
