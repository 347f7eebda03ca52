// A cloud source's cache sheet.
#include "Views/CloudCacheDetails.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
#include "Stores/ErrorText.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoTheme.h"
#include "Views/SourcePageParts.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// Shows how much one cloud source has cached and clears its video cache on request. The
// constructor lays out the widgets once, and redraw() fills, shows or hides them according to a
// face computed from usage_, clearing_ and error_. The first show starts load(), and the clear
// button starts clear(), which loads again after a success. Both are static coroutines on the
// agent's executor; the dialog may be gone when an answer arrives, so they hold it by QPointer and
// test it after each wait.
QString text(const char* key) { return qtext(L10n::string(key)); }

}  // namespace

CloudCacheDetails::CloudCacheDetails(CloudWorkSource source, AgentSession& agent, QWidget* parent)
    : QDialog(parent), source_(std::move(source)), agent_(agent) {
    setObjectName("cloudCache");
    setWindowModality(Qt::WindowModal);
    // 440 wide, as tall as the content of the moment.
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    // Keeps the dialog at its layout's size hint, so the window follows by itself when redraw()
    // shows or hides a block.
    frame->setSizeConstraint(QLayout::SetFixedSize);
    auto* body = new QWidget(this);
    body->setFixedWidth(kWidth);
    frame->addWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    title_ = toneLabel(body, 22, QFont::Normal, Tone::ink);
    column->addWidget(title_);

    rowsBlock_ = new QWidget(body);
    auto* rows = new QVBoxLayout(rowsBlock_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    // redraw() fills these rows by index and stops at the shorter of the two lists, so a face with
    // more than four rows needs a higher count here.
    for (int i = 0; i < 4; ++i) {
        auto* row = new QWidget(rowsBlock_);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* label = toneLabel(row, 13, QFont::Normal, Tone::ink);
        auto* value = toneLabel(row, 13, QFont::Normal, Tone::ink);
        value->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
        line->addWidget(label);
        line->addStretch(1);
        line->addWidget(value);
        rows->addWidget(row);
        rows_.emplace_back(label, value);
        rowWidgets_.push_back(row);
    }
    column->addWidget(rowsBlock_);

    progress_ = new QWidget(body);
    auto* waiting = new QHBoxLayout(progress_);
    waiting->setContentsMargins(0, 0, 0, 0);
    waiting->setSpacing(8);
    auto* bar = new QProgressBar(progress_);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(28, 6);
    progressLabel_ = toneLabel(progress_, 13, QFont::Normal, Tone::muted);
    waiting->addStretch(1);
    waiting->addWidget(bar);
    waiting->addWidget(progressLabel_);
    waiting->addStretch(1);
    column->addWidget(progress_);

    note_ = toneLabel(body, 12, QFont::Normal, Tone::muted, true);
    column->addWidget(note_);
    errorLabel_ = toneLabel(body, 12, QFont::Normal, Tone::orange, true);
    // By default QLabel guesses whether a text is markup; as plain text, an error with angle
    // brackets appears as written.
    errorLabel_->setTextFormat(Qt::PlainText);
    column->addWidget(errorLabel_);

    auto* buttons = new QHBoxLayout;
    clear_ = new QPushButton(body);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Return would press
    // one. With it off for both, Return neither clears the cache nor closes the sheet.
    clear_->setAutoDefault(false);
    done_ = new QPushButton(body);
    done_->setAutoDefault(false);
    buttons->addWidget(clear_);
    buttons->addStretch(1);
    buttons->addWidget(done_);
    column->addLayout(buttons);

    connect(clear_, &QPushButton::clicked, this, &CloudCacheDetails::startClear);
    // Escape rejects as well (QDialog's own cancel key).
    connect(done_, &QPushButton::clicked, this, &QDialog::reject);
    applyOrlivoSurface(*this);
    redraw();
}

CloudCacheDetails::~CloudCacheDetails() { firstLoad_.cancel(); }

void CloudCacheDetails::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can be hidden and shown again. Only the first show loads; later ones keep the
    // figures already there.
    if (loaded_) return;
    loaded_ = true;
    spawn(agent_.executor(), load(QPointer<CloudCacheDetails>(this), &agent_, source_.id, firstLoad_));
}

void CloudCacheDetails::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) redraw();
}

// Passes an empty handle, so the destructor's cancel does not concern this load and only the
// QPointer guards it.
Task<void> CloudCacheDetails::reload() { return load(QPointer<CloudCacheDetails>(this), &agent_, source_.id, {}); }

// The id is taken by value because it has to survive the wait even if the dialog and its source_
// do not. The agent is a plain pointer and must outlive the request.
Task<void> CloudCacheDetails::load(QPointer<CloudCacheDetails> self, AgentSession* agent, std::string id,
                                   TaskHandle handle) {
    AgentRequest request = requests::workCacheUsage(id);
    auto asking = agent->workRequest(std::move(request));
    std::optional<AgentResponse> reply;
    std::exception_ptr failure;
    try {
        reply = co_await std::move(asking);
    } catch (...) {
        // The failure is carried out of the handler so that one test of the dialog covers both
        // outcomes before any member is touched.
        failure = std::current_exception();
    }
    if (!self || handle.isCancelled()) co_return;
    if (failure) {
        // usage_ is left as it was, so earlier figures go into the face together with the error.
        self->error_ = localizedDescription(failure);
    } else {
        // No usage in the answer: the sheet waits again.
        self->usage_ = reply->workCache;
        self->error_.reset();
    }
    self->redraw();
}

void CloudCacheDetails::startClear() {
    // Drops a second click while a clear is running. The redraw that follows shows the clearing
    // state before the request has even started.
    if (clearing_) return;
    clearing_ = true;
    redraw();
    spawn(agent_.executor(), clear(QPointer<CloudCacheDetails>(this), &agent_, source_.id));
}

Task<void> CloudCacheDetails::clear(QPointer<CloudCacheDetails> self, AgentSession* agent, std::string id) {
    AgentRequest request = requests::clearWorkVideoCache(id);
    auto clearing = agent->workRequest(std::move(request));
    std::exception_ptr failure;
    try {
        co_await std::move(clearing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        self->error_ = localizedDescription(failure);
    } else {
        // Awaited inside the clear, so clearing_ stays true until the new figures are in. If the
        // request for them fails, load() puts the failure into error_ and the code below still
        // resets the flag.
        auto loading = load(self, agent, id, {});
        co_await std::move(loading);
        // The reload was a second wait in which the dialog may have closed, so the test before it
        // no longer counts.
        if (!self) co_return;
    }
    self->clearing_ = false;
    self->redraw();
}

void CloudCacheDetails::redraw() {
    // Computed once per redraw; the blocks, rows, error and clear button below all read this one
    // result and so agree with each other.
    face_ = cloudCacheFace(usage_, clearing_, error_);
    const auto title = text("缓存管理");
    setWindowTitle(title);
    setLabelText(*title_, title);
    rowsBlock_->setVisible(face_.block == CloudCacheBlock::rows);
    progress_->setVisible(face_.block == CloudCacheBlock::progress);
    setLabelText(*progressLabel_, text("正在读取缓存…"));
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (i >= face_.rows.size()) break;
        const auto& row = face_.rows[i];
        setLabelText(*rows_[i].first, qtext(row.label));
        setLabelText(*rows_[i].second, qtext(row.value));
        // The empty string removes a tooltip left over from an earlier draw, since the row widgets
        // are reused.
        rowWidgets_[i]->setToolTip(row.tooltip ? qtext(*row.tooltip) : QString());
    }
    setLabelText(*note_, text("上限由所有来源共用；文件与播放缓存合计最多 1 GB。"));
    errorLabel_->setVisible(face_.error.has_value());
    if (face_.error) setLabelText(*errorLabel_, qtext(*face_.error));
    clear_->setText(qtext(face_.clearTitle));
    clear_->setEnabled(face_.clearEnabled);
    clear_->setToolTip(text("保留其他文件、镜头截图、语义索引和离线文件。"));
    done_->setText(text("完成"));
}

}  // namespace murnvale::app
