// Turns files and folders that the user picks or drops into indexed content.
// A folder becomes a root where it lies; a single file (or a document
// package) is copied into the import folder "Documents/Orlivo Imports" under
// the home folder, which then becomes a root. The user's files are never
// moved or changed.
//
// One batch runs at a time, on the GUI thread; each copy runs on a worker
// and is awaited before the next step, so a batch has at most one copy or
// one "addRoot" in flight. A batch has no cancellation. Failures never stop
// it: each becomes one line of errors(), and message() sums it up at the end.
//
// It reads the watched roots from the agent session and adds each folder
// through the content store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QUrl>

#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AgentSession;
class ContentStore;
class InputPicker;

class ContentDiscoveryStore final : public QObject {
    Q_OBJECT
public:
    // Relative to the home folder.
    static constexpr const char* kImportFolder = "Documents/Orlivo Imports";

    // `picker` null: nothing can be chosen.
    ContentDiscoveryStore(SerialExecutor& executor, std::shared_ptr<InputPicker> picker, const AgentSession& agent,
                          ContentStore& content);

    // Opens the picker of files and folders; a confirmed choice starts
    // addInputs on the executor and this returns without waiting.
    void chooseInputs(std::optional<std::string> providerID = std::nullopt);
    // One batch. Does nothing while a batch or a scan runs or while the
    // agent is not connected. Never throws.
    Task<void> addInputs(std::vector<QUrl> inputs, std::optional<std::string> providerID);

    // The summary of a batch: the folders added (the import folder not among
    // them), the files copied into the import folder, or that nothing was new.
    static std::string summaryText(int addedFolders, int importedFiles);

    bool adding() const { return adding_; }
    // Set by a content-location scan, of which there is none yet; while it is
    // true addInputs does nothing.
    bool scanning() const { return scanning_; }
    void setScanning(bool value);
    // The last finished batch's summary; the views may clear it.
    const std::optional<std::string>& message() const { return message_; }
    void setMessage(std::optional<std::string> text);
    // One line per failed input, in the order they failed.
    const std::vector<std::string>& errors() const { return errors_; }
    void setErrors(std::vector<std::string> lines);

Q_SIGNALS:
    void addingChanged();
    void scanningChanged();
    void messageChanged();
    void errorsChanged();

private:
    void setAdding(bool value);
    void appendError(std::string line);

    SerialExecutor& executor_;
    std::shared_ptr<InputPicker> picker_;
    const AgentSession& agent_;
    ContentStore& content_;
    bool adding_ = false;
    bool scanning_ = false;
    std::optional<std::string> message_;
    std::vector<std::string> errors_;
};

}  // namespace murnvale::app
