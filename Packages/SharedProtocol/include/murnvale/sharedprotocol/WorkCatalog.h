// The fixed list of work providers and the connector catalogue built on it.
// Constant data; names pass through the current language when read.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

enum class WorkCategory { meetings, chat, mail, drive, knowledge, projects, calendar, customers, bookmarks };

template <>
struct json::EnumTraits<WorkCategory> {
    static constexpr std::array<std::pair<WorkCategory, std::string_view>, 9> values{{
        {WorkCategory::meetings, "meetings"},
        {WorkCategory::chat, "chat"},
        {WorkCategory::mail, "mail"},
        {WorkCategory::drive, "drive"},
        {WorkCategory::knowledge, "knowledge"},
        {WorkCategory::projects, "projects"},
        {WorkCategory::calendar, "calendar"},
        {WorkCategory::customers, "customers"},
        {WorkCategory::bookmarks, "bookmarks"},
    }};
};

std::string title(WorkCategory category);

enum class ConnectorExecution { device, service, hybrid };
template <>
struct json::EnumTraits<ConnectorExecution> {
    static constexpr std::array<std::pair<ConnectorExecution, std::string_view>, 3> values{{
        {ConnectorExecution::device, "device"},
        {ConnectorExecution::service, "service"},
        {ConnectorExecution::hybrid, "hybrid"},
    }};
};

enum class ConnectorCapability {
    localDirectory, importFiles, authorize, collections, initialSync, incrementalSync, attachments, reconcileAccess
};
template <>
struct json::EnumTraits<ConnectorCapability> {
    static constexpr std::array<std::pair<ConnectorCapability, std::string_view>, 8> values{{
        {ConnectorCapability::localDirectory, "localDirectory"},
        {ConnectorCapability::importFiles, "importFiles"},
        {ConnectorCapability::authorize, "authorize"},
        {ConnectorCapability::collections, "collections"},
        {ConnectorCapability::initialSync, "initialSync"},
        {ConnectorCapability::incrementalSync, "incrementalSync"},
        {ConnectorCapability::attachments, "attachments"},
        {ConnectorCapability::reconcileAccess, "reconcileAccess"},
    }};
};

enum class ConnectorAvailability { available, testing, planned, requiresVerification };
template <>
struct json::EnumTraits<ConnectorAvailability> {
    static constexpr std::array<std::pair<ConnectorAvailability, std::string_view>, 4> values{{
        {ConnectorAvailability::available, "available"},
        {ConnectorAvailability::testing, "testing"},
        {ConnectorAvailability::planned, "planned"},
        {ConnectorAvailability::requiresVerification, "requiresVerification"},
    }};
};

struct WorkProvider {
    std::string id;
    std::string sourceName;  // stored label, shown through L10n::display
    WorkCategory category;

    std::string name() const;
    // The meeting application's key for meetings providers; none otherwise.
    std::optional<std::string> meetingRecordingID() const;

    // The 41 providers, in table order.
    static const std::vector<WorkProvider>& all();
    // Display name of a provider or local source id; the id itself when unknown.
    static std::string name(std::string_view id);
};

struct ConnectorDescriptor {
    std::string id;
    std::string sourceName;
    std::vector<WorkProvider> providers;
    std::set<ConnectorCapability> localCapabilities;
    ConnectorAvailability accountConnection;
    std::string sourceSummary;

    std::string name() const;
    std::string summary() const;
    std::vector<WorkCategory> categories() const;
    const WorkProvider& primaryProvider() const { return providers.front(); }
    bool contains(std::string_view providerID) const;
    std::string connectionPlan() const;
};

namespace ConnectorCatalog {
const std::set<std::string, std::less<>>& phaseOneAccountIDs();
const std::set<std::string, std::less<>>& nativeAccountIDs();
// Built anew on every call, so names follow the current language.
std::vector<ConnectorDescriptor> all();
std::vector<ConnectorDescriptor> supported();
std::vector<WorkCategory> supportedCategories();
// The first connector holding that provider id (not a connector id).
std::optional<ConnectorDescriptor> descriptor(std::string_view providerID);
std::vector<ConnectorDescriptor> matching(std::optional<WorkCategory> category, std::string_view query,
                                          const std::optional<std::set<std::string>>& installedProviderIDs);
}  // namespace ConnectorCatalog

}  // namespace murnvale
