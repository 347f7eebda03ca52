// The folder and input pickers of the tests: each answers what the test set
// (none: the user cancelled) and records what it was asked.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Services/DesktopServices.h"

namespace murnvale::app::testing {

struct FakeFolderPicker final : FolderPicker {
    std::optional<std::string> answer;
    // chooseFolder's prompt and message, in order.
    std::vector<std::pair<std::string, std::string>> asked;
    // chooseLocation's panels, in order.
    std::vector<FolderPanel> panels;

    std::optional<std::string> chooseFolder(const std::string& prompt, const std::string& message) override {
        asked.emplace_back(prompt, message);
        return answer;
    }
    std::optional<std::string> chooseLocation(const FolderPanel& panel) override {
        panels.push_back(panel);
        return answer;
    }
};

struct FakeInputPicker final : InputPicker {
    std::optional<std::vector<QUrl>> answer;
    std::vector<std::pair<std::string, std::string>> asked;  // prompt, message
    std::optional<std::vector<QUrl>> chooseInputs(const std::string& prompt, const std::string& message) override {
        asked.emplace_back(prompt, message);
        return answer;
    }
};

}  // namespace murnvale::app::testing
