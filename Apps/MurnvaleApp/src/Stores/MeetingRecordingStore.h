// The meeting applications and their recording folders, for the software
// catalogue to consult. Nothing fills the list yet: it starts empty, no scan
// runs and nothing is read or written under its settings key, so every
// lookup finds no meeting source and falls back to its other candidates.
// GUI thread only.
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

    explicit MeetingRecordingStore(Defaults& defaults) : defaults_(defaults), preferencesKey_(kPreferencesKey) {}

    const std::vector<MeetingRecordingSource>& sources() const { return sources_; }
    void setSources(std::vector<MeetingRecordingSource> sources) {
        sources_ = std::move(sources);
        Q_EMIT sourcesChanged();
    }
    bool scanning() const { return scanning_; }
    const std::optional<Date>& scannedAt() const { return scannedAt_; }
    Defaults& defaults() const { return defaults_; }
    const std::string& preferencesKey() const { return preferencesKey_; }

Q_SIGNALS:
    void sourcesChanged();

private:
    std::vector<MeetingRecordingSource> sources_;
    bool scanning_ = false;
    std::optional<Date> scannedAt_;
    Defaults& defaults_;
    std::string preferencesKey_;
};

}  // namespace murnvale::app
