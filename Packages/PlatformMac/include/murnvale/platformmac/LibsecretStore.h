// The secret store over the Secret Service (libsecret), as the desktop's
// keyring daemon offers it on the session bus.
//
// Items use the schema "local.murnvale.Secret" with the attributes "service"
// and "account"; secrets are binary values of type application/octet-stream
// (never the text interface, which stops at a NUL byte). New items go into
// the default collection.
//
// Thread-safe: every call is one blocking round trip on its own main context.
#pragma once

#include <memory>
#include <string>

#include "murnvale/platformmac/SecretStore.h"

namespace murnvale {

class LibsecretStore final : public SecretStore {
public:
    // Connects on first use to the session bus that DBUS_SESSION_BUS_ADDRESS
    // names, and again after a failure.
    LibsecretStore();
    ~LibsecretStore() override;

    int find(std::string_view service, std::string_view account, std::vector<SecretItem>& items) override;
    int read(const SecretItem& item, Bytes& secret) override;
    int add(std::string_view service, std::string_view account, std::string_view label, const Bytes& secret,
            SecretItem* created) override;
    int update(const SecretItem& item, const Bytes& secret) override;
    int remove(const SecretItem& item) override;

    // Locks the default collection (tests, and a "lock now" command).
    int lockDefaultCollection();

    struct Connection;

private:
    std::unique_ptr<Connection> connection_;
};

}  // namespace murnvale
