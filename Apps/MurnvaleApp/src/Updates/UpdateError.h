// The one error of the software-update layer: what went wrong, in which
// step, with a short English reason for the log and the developer tool.
// The application shows its own localised sentence for the kind instead.
#pragma once

#include <stdexcept>
#include <string>

namespace murnvale::updates {

class UpdateError : public std::runtime_error {
public:
    enum class Kind {
        configuration,  // the feed address, key or version this copy was given
        transport,      // the connection, an HTTP status, an address outside the allowed ones
        feed,           // the feed or its signature was refused
        archive,        // the download was refused (length, signature)
        install,        // unpacking or swapping in failed
        noUpdate,       // nothing newer than the running version
        cancelled,
    };

    UpdateError(Kind kind, const std::string& reason) : std::runtime_error(reason), kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string reason() const { return what(); }

private:
    Kind kind_;
};

}  // namespace murnvale::updates
