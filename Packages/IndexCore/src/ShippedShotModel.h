// The shot model that ships with the program, for the shot detector: loaded
// once from the resources by the model runtime and handed to
// VideoShots::analyze by each of the agent's detections.
#pragma once

#include <memory>

#include "murnvale/fileparsers/VideoShots.h"
#include "murnvale/sharedprotocol/ShotBoundaryModel.h"

namespace murnvale::indexcore {

// The loaded model, from any thread; kShotModelMissing when the resources
// hold none that loads. A failed load is tried again (and logged) on the
// next call, as every detection tried it before.
std::shared_ptr<const ShotBoundaryModel> shippedShotModel();

// Detection that takes its model from shippedShotModel(), on the detection's worker.
VideoShots::DetectionOptions shippedShotDetection();

}  // namespace murnvale::indexcore
