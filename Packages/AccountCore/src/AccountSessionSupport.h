// What the session's source files share: its logger and the case of an error.
#pragma once

#include <exception>
#include <memory>
#include <optional>

#include <spdlog/spdlog.h>

#include "murnvale/accountcore/AccountModels.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale::accountsession {

inline std::shared_ptr<spdlog::logger> logger() { return logging::category("AccountSession"); }

// The AccountError case of an error; none for any other error.
inline std::optional<AccountError::Case> accountCase(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const AccountError& e) {
        return e.kind();
    } catch (...) {
    }
    return std::nullopt;
}

inline std::string errorText(AccountError::Case c) { return AccountError(c).errorDescription(); }

}  // namespace murnvale::accountsession
