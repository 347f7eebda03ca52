#include "ShippedShotModel.h"

#include <mutex>

#include "murnvale/modelruntime/ShotModels.h"

namespace murnvale::indexcore {

std::shared_ptr<const ShotBoundaryModel> shippedShotModel() {
    static std::mutex mutex;
    static std::shared_ptr<const ShotBoundaryModel> loaded;
    // Held through the load: detections that start together read the file once.
    std::lock_guard lock(mutex);
    if (!loaded) loaded = shots::loadModel(shots::modelURL());
    return loaded;
}

VideoShots::DetectionOptions shippedShotDetection() {
    VideoShots::DetectionOptions options;
    options.model = shippedShotModel;
    return options;
}

}  // namespace murnvale::indexcore
