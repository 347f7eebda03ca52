// The two ways content reaches ContentDiscoveryStore from a page: the dialog
// of files and folders behind chooseInputs, and dropping items on a widget.
// The pages that offer them (the work sources, a software card) embed these,
// with the outcome line below.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QFileDialog>
#include <QLabel>
#include <QUrl>

#include "Services/DesktopServices.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class ContentDiscoveryStore;

// One dialog that takes files and folders together, several at once. Qt's
// dialogs choose either files or folders, so this is Qt's own (non-native)
// dialog whose confirm button takes the selection as it stands instead of
// entering a selected folder.
class InputDialog final : public QFileDialog {
    Q_OBJECT
public:
    InputDialog(const QString& prompt, const QString& message, QWidget* parent = nullptr);
    // The confirmed items, in the order they were selected.
    const std::vector<QUrl>& chosen() const { return chosen_; }

private:
    void takeSelection();

    QString prompt_;
    std::vector<QUrl> chosen_;
};

class InputDialogPicker final : public InputPicker {
public:
    // The dialog is modal over `parent` (none: application-modal).
    explicit InputDialogPicker(QWidget* parent = nullptr) : parent_(parent) {}
    std::optional<std::vector<QUrl>> chooseInputs(const std::string& prompt, const std::string& message) override;

private:
    QWidget* parent_;
};

// The last batch's summary and its failure lines, or nothing; follows the
// store and the language. A page that only takes drops shows the batches
// begun while it was on screen, not those of another page.
class ContentDiscoveryOutcome final : public QLabel {
    Q_OBJECT
public:
    enum class Batches { all, begunHere };
    ContentDiscoveryOutcome(const ContentDiscoveryStore& discovery, QWidget* parent = nullptr,
                            Batches batches = Batches::all);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    const ContentDiscoveryStore& discovery_;
    Batches batches_;
    bool shownBatch_;
};

// Makes `target` take drops of files and folders, each drop one batch of
// the content discovery's with the given provider, run on `executor`.
void acceptContentDrops(QWidget& target, SerialExecutor& executor, ContentDiscoveryStore& discovery,
                        std::optional<std::string> providerID = std::nullopt);

}  // namespace murnvale::app
