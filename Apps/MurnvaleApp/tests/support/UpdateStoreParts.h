// Building an AppUpdateStore for a test: its installed, download and
// settings folders in a scratch folder, a recording standard driver, and
// counters for the focus, activation and terminate hooks.
#pragma once

#include <memory>

#include "Stores/AppUpdateStore.h"
#include "support/UpdateTestSupport.h"

namespace murnvale::app::testing {

struct UpdateStoreParts {
    updates::testing::ScratchFolder scratch;
    FileDefaults defaults{scratch / "config.json"};
    std::shared_ptr<updates::testing::RecordingDriver> driver = std::make_shared<updates::testing::RecordingDriver>();
    int focused = 0, activated = 0, terminated = 0;

    std::filesystem::path installed() const { return scratch / "murnvale"; }
    std::filesystem::path downloads() const { return scratch / "cache" / "updates"; }

    // A store over `info` (empty: not configured); the focus action counts into `focused`.
    std::unique_ptr<AppUpdateStore> make(json::Value info = json::Value::object(),
                                         const ModelTransportOptions& transport = {});
};

}  // namespace murnvale::app::testing
