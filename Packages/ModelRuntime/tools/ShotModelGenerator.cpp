// Writes the shot model that ships with the program (colour-cut-v1) at build
// time, so the resource holds the scorer's numbers and its digest names them.
// Usage: murnvale-shot-model-generator OUTPUT.safetensors
#include <filesystem>
#include <iostream>

#include "murnvale/modelruntime/Safetensors.h"
#include "murnvale/modelruntime/ShotModels.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: murnvale-shot-model-generator OUTPUT.safetensors\n";
        return 2;
    }
    using namespace murnvale;
    const std::filesystem::path out = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(out.parent_path(), ec);
    std::filesystem::permissions(out.parent_path(), std::filesystem::perms::owner_all, ec);
    rt::writeSafetensors(out, shots::colourCutTensors(shots::ColourCutParameters{}),
                         {{std::string(shots::kNetworkKey), std::string(shots::kColourCut)}});
    return 0;
}
