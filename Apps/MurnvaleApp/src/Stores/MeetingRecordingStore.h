// The meeting-recording folders the user keeps in the index. Made empty by
// the application store: no sources, not scanning, never scanned.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "murnvale/platformmac/MeetingRecordingDiscovery.h"
#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/Defaults.h"

namespace murnvale::app {

class MeetingRecordingStore final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kPreferencesKey = "meetingRecordingDirectories.v1";

    MeetingRecordingStore(std::vector<MeetingRecordingSource> sources, bool scanning, std::optional<Date> scannedAt,
                          Defaults& defaults, std::string preferencesKey)
        : sources_(std::move(sources)), scanning_(scanning), scannedAt_(scannedAt), defaults_(defaults),
          preferencesKey_(std::move(preferencesKey)) {}

    const std::vector<MeetingRecordingSource>& sources() const { return sources_; }
    bool scanning() const { return scanning_; }
    const std::optional<Date>& scannedAt() const { return scannedAt_; }
    Defaults& defaults() const { return defaults_; }
    const std::string& preferencesKey() const { return preferencesKey_; }

private:
    std::vector<MeetingRecordingSource> sources_;
    bool scanning_;
    std::optional<Date> scannedAt_;
    Defaults& defaults_;
    std::string preferencesKey_;
};

}  // namespace murnvale::app
