// Private workspaces in the per-user temporary folder outlive a process that
// is killed: a media or page conversion cut short by SIGKILL would stay on
// disk for ever. Every live workspace of a kind that another process may be
// using at the same time is held by its owner with a shared lock on the
// folder, which the kernel drops however the owner ends; a new agent removes
// what nobody holds.
#pragma once

#include <cstddef>
#include <filesystem>

namespace murnvale::Workspaces {

// The owner's hold on a workspace it has just made; released on destruction.
class Hold {
public:
    Hold() = default;
    explicit Hold(const std::filesystem::path& workspace);
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

private:
    int fd_ = -1;
};

// Removes every workspace folder under `folder` named like the ones the
// readers make (their prefix and a UUID) that no live owner holds; other
// entries are never touched. Returns how many were removed; never throws.
std::size_t removeAbandoned(const std::filesystem::path& folder);

}  // namespace murnvale::Workspaces
