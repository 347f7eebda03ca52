// Failure texts for the stores.
#include "Stores/ErrorText.h"

#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::app {

// Picks the text by the exception's dynamic type, preferring a description() where the type has
// one; the pointer overload rethrows to recover that type.
std::string localizedDescription(const std::exception& error) {
    if (auto* e = dynamic_cast<const MurnvaleError*>(&error)) return e->description();
    if (auto* e = dynamic_cast<const CredentialVaultError*>(&error)) return e->description();
    return error.what();
}

std::string localizedDescription(std::exception_ptr error) {
    try {
        // The pointer must not be null, as the standard requires for rethrowing.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return localizedDescription(e);
    } catch (...) {
        return "unknown error";  // not-localized
    }
}

}  // namespace murnvale::app
