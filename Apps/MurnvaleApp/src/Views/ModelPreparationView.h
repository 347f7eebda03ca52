// The panel through which the user gets content search ready: sign in,
// download the model (with pause and resume), watch it load, resume content
// search. It keeps no state: each change of a value it reads, and each change
// of language, redraws it from preparationFace(). Its buttons call
// ModelStore::prepareModel(), cancel the download's task or open the account
// window. Hosts with their own heading pass showsTitle false.
#pragma once

#include <QWidget>

#include "Views/ModelPreparationFace.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace murnvale::app {

class AccountSession;
class AgentSession;
class ModelDownloadStore;
class ModelStore;

// The stores the panel shows and acts on; the hosts of the panel hand them down.
struct ModelPreparationParts {
    AccountSession& account;
    AgentSession& agent;
    ModelStore& model;
    ModelDownloadStore& download;

    PreparationInputs inputs() const { return PreparationInputs::of(account, agent, model, download); }
};

class ModelPreparationView final : public QWidget {
    Q_OBJECT
public:
    ModelPreparationView(ModelPreparationParts parts, bool showsTitle, QWidget* parent = nullptr);
    ~ModelPreparationView() override;

    // The face now shown.
    PreparationFace face() const;

    QLabel* titleLabel() const { return title_; }
    QLabel* lineLabel() const { return line_; }
    QProgressBar* progressBar() const { return bar_; }
    QProgressBar* spinner() const { return spinner_; }
    QLabel* byteLabel() const { return bytes_; }
    QPushButton* pauseButton() const { return pause_; }
    QPushButton* signInButton() const { return signIn_; }
    QPushButton* actionButton() const { return action_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void redraw();

    ModelPreparationParts parts_;
    const bool showsTitle_;
    int languageObserver_ = 0;
    QWidget* titleRow_ = nullptr;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* line_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QWidget* byteRow_ = nullptr;
    QLabel* bytes_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPushButton* signIn_ = nullptr;
    QPushButton* action_ = nullptr;
};

}  // namespace murnvale::app
