// The settings window's widgets, made once; redraw() shows what the face
// calls for, retranslate() re-reads the fixed texts.
#include "Views/SettingsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>

#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/AppUpdateStore.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/ModelStore.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/AboutView.h"
#include "Views/AccountView.h"
#include "Views/ModelPreparationView.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/UpdateViews.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "murnvale/platformmac/LocalFileInbox.h"

namespace murnvale::app {

namespace {

// Builds the settings window and keeps it matched to the stores. Store signals lead to redraw(),
// which reads everything afresh through face(), while the controls write to the stores and leave
// the display to those signals. build() has to run first, since retranslate(), redraw() and
// applyColours() use its widgets without checking them. The model's size is measured on a separate
// thread pool and comes back to the main thread with a run number, so that a superseded result can
// be told from the current one. The clear-data confirmation follows the workspace's showPurge
// field.
constexpr int kMargin = 20;
constexpr int kSectionSpacing = 16;
constexpr int kRowSpacing = 10;
constexpr int kSliderWidth = 240;
constexpr int kHeaderSymbolSize = 15;
constexpr int kLabelSymbolSize = 14;

QString text(const char* key) { return QString::fromStdString(L10n::string(key)); }
QString qtext(const std::string& value) { return QString::fromStdString(value); }
// The length is passed along, so the raw value needs no terminating zero. The resulting string is
// both the picker's item data and the key readLanguage() searches for.
QString rawValue(AppLanguage language) {
    auto raw = language::rawValue(language);
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

// The measurement walks a whole model folder: a few low-priority threads of
// their own, so it never waits behind other work or slows the interface.
QThreadPool& measurementPool() {
    // The application owns the pool and deletes it. The QPointer then becomes null, so the static
    // never keeps a dangling pointer as a plain one would.
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setThreadPriority(QThread::LowPriority);
        pool->setMaxThreadCount(4);
    }
    return *pool;
}

// The destructive button's red, the platform's, light and dark: the theme has none.
QColor destructiveRed() {
    return OrlivoTheme::appearance() == Appearance::dark ? QColor(0xFF, 0x45, 0x3A) : QColor(0xFF, 0x3B, 0x30);
}

// Returns the box and hands its inner layout back through content. build() reuses one variable for
// this, so a section's rows must be added before the next section() call points it elsewhere.
QGroupBox* section(QWidget* parent, QVBoxLayout*& content) {
    auto* box = new QGroupBox(parent);
    content = new QVBoxLayout(box);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(kRowSpacing);
    return box;
}

// A row with its label at the leading edge and its value at the trailing one.
QWidget* labelledRow(QWidget* parent, QLabel*& label, QWidget* value) {
    // The value may arrive without a parent: the row adopts it and deletes it with itself. The
    // label is handed back empty for retranslate() to fill.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    label = new QLabel(row);
    layout->addWidget(label);
    layout->addStretch(1);
    value->setParent(row);
    layout->addWidget(value);
    return row;
}

// A symbol before a text, as a label of the platform draws it.
QWidget* symbolLabel(QWidget* parent, const char* symbol, OrlivoTheme::Colour colour, QLabel*& label) {
    // The text takes the spare width and may wrap, so the symbol is aligned to the top to stay
    // beside the first line.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(new OrlivoSymbolView(symbol, colour, kLabelSymbolSize, row), 0, Qt::AlignTop);
    label = new QLabel(row);
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    return row;
}

}  // namespace

// The parts the shorter constructor uses; the other one accepts replacements. The measuring
// function is called on a pool thread, so whatever stands in for it must not touch widgets.
SettingsView::Parts SettingsView::Parts::standard() {
    return {EmbeddingRelease::mainBundleInfo(), [](const std::string& folder) {
                return ModelDiskUsage::allocatedBytes(folder);
            }};
}

SettingsView::SettingsView(SettingsStores stores, AppUpdateStore& updater, std::function<void()> openMainWindow,
                           QWidget* parent)
    : SettingsView(std::move(stores), updater, std::move(openMainWindow), Parts::standard(), parent) {}

SettingsView::SettingsView(SettingsStores stores, AppUpdateStore& updater, std::function<void()> openMainWindow,
                           Parts parts, QWidget* parent)
    : QWidget(parent), stores_(std::move(stores)), updater_(updater), openMainWindow_(std::move(openMainWindow)),
      parts_(std::move(parts)) {
    setObjectName("settings");
    setFixedSize(kWidth, kHeight);
    // Kept in a member because no signal reports a change: it is looked up here and again at each
    // new showing, and face() only reads the stored answer.
    officeConverter_ = DocumentPages::officeExecutable().has_value();
    build();
    applyOrlivoSurface(*this);
    applyColours();

    // Each of these connections ends in the same full redraw, so it does not matter in which order
    // the stores report a change that touches several of them.
    for (auto signal : {&AgentSession::connectedChanged, &AgentSession::statusChanged})
        connect(&stores_.preparation.agent, signal, this, &SettingsView::redraw);
    for (auto signal : {&ModelStore::pausingModelChanged, &ModelStore::loadingModelChanged})
        connect(&stores_.preparation.model, signal, this, &SettingsView::redraw);
    connect(&stores_.search, &SearchStore::semanticThresholdChanged, this, &SettingsView::redraw);
    connect(&stores_.workspace, &WorkspaceStore::purgingChanged, this, &SettingsView::redraw);
    connect(&stores_.workspace, &WorkspaceStore::showPurgeChanged, this, &SettingsView::followShowPurge);
    for (auto signal : {&AccountSession::userChanged, &AccountSession::isAuthenticatedChanged,
                        &AccountSession::isBusyChanged, &AccountSession::needsReauthenticationChanged})
        connect(&stores_.preparation.account, signal, this, &SettingsView::redraw);
    auto& download = stores_.preparation.download;
    connect(&download, &ModelDownloadStore::isBusyChanged, this, &SettingsView::redraw);
    connect(&download, &ModelDownloadStore::installedURLChanged, this, [this] {
        // The measurement belongs to the window on screen; a hidden one measures when shown.
        if (isVisible()) measure();
        else redraw();
    });
    connect(&stores_.localSources, &EnhancedLocalSourcesStore::savingChanged, this, &SettingsView::redraw);
    for (auto signal : {&AppUpdateStore::automaticallyChecksForUpdatesChanged, &AppUpdateStore::unavailableReasonChanged})
        connect(&updater_, signal, this, &SettingsView::redraw);
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, this,
            &SettingsView::applyColours);

    // The signals report later changes only, so the present state is drawn once by hand.
    // followShowPurge() also picks up a request that was set before this window existed.
    retranslate();
    redraw();
    followShowPurge();
}

SettingsView::~SettingsView() = default;

AccountView* SettingsView::accountSheet() const { return accountSheet_.data(); }
// The three confirmation pointers are null until followShowPurge() makes the box, and again as
// soon as it has finished, so callers have to test them.
QMessageBox* SettingsView::purgeConfirmation() const { return confirmation_.data(); }
QPushButton* SettingsView::purgeConfirmationAction() const { return confirm_.data(); }
QPushButton* SettingsView::purgeConfirmationCancel() const { return cancel_.data(); }

// Makes the widgets and connects their input. Fixed texts are left to retranslate() and store
// values to redraw(), which is why the constructor calls both afterwards.
void SettingsView::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The paper shows through the scroll area.
    scroll->setBackgroundRole(QPalette::Window);
    scroll->viewport()->setBackgroundRole(QPalette::Window);
    outer->addWidget(scroll);
    auto* page = new QWidget(scroll);
    page->setBackgroundRole(QPalette::Window);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    column->setSpacing(kSectionSpacing);
    scroll->setWidget(page);

    // Putting the label in notes_ is what gives it the muted colour: applyColours() goes through
    // that list again at each change of appearance.
    auto note = [this](QWidget* parent) {
        auto* label = new QLabel(parent);
        label->setFont(OrlivoTheme::font(12, QFont::Normal));
        label->setWordWrap(true);
        notes_.push_back(label);
        return label;
    };
    auto actionButton = [](QWidget* parent) {
        auto* button = new QPushButton(parent);
        return button;
    };
    QVBoxLayout* content = nullptr;

    // Language.
    auto* languages = section(page, content);
    language_ = new QComboBox();
    language_->setObjectName("languagePicker");
    // Each item carries the language's raw value as data, so choosing and reading back do not
    // depend on positions. retranslate() does: it replaces the labels by index in the order of
    // languageChoices().
    for (const auto& [choice, name] : languageChoices())
        language_->addItem(qtext(name), rawValue(choice));
    content->addWidget(labelledRow(languages, languageLabel_, language_));
    languageNote_ = note(languages);
    content->addWidget(languageNote_);
    // activated comes from the user's choice only, so readLanguage() moving the current item does
    // not come back as a new choice.
    connect(language_, &QComboBox::activated, this, &SettingsView::chooseLanguage);

    // Software update.
    auto* updates = section(page, content);
    version_ = new QLabel();
    version_->setObjectName("version");
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    content->addWidget(labelledRow(updates, versionLabel_, version_));
    automatic_ = new QCheckBox(updates);
    automatic_->setObjectName("automaticChecks");
    content->addWidget(automatic_);
    // clicked, unlike toggled, is not emitted by setChecked(), so showing the stored value does
    // not write it again.
    connect(automatic_, &QCheckBox::clicked, this, &SettingsView::toggleAutomaticChecks);
    check_ = new CheckForUpdatesButton(updater_, updates);
    content->addWidget(check_, 0, Qt::AlignLeading);
    updatesNote_ = note(updates);
    content->addWidget(updatesNote_);
    updateNote_ = note(updates);
    updateNote_->setObjectName("updateUnavailable");
    content->addWidget(updateNote_);

    // Search results.
    auto* results = section(page, content);
    auto* threshold = new QWidget();
    threshold->setFixedWidth(kSliderWidth);
    auto* thresholdLayout = new QVBoxLayout(threshold);
    thresholdLayout->setContentsMargins(0, 0, 0, 0);
    thresholdLayout->setSpacing(6);
    slider_ = new QSlider(Qt::Horizontal, threshold);
    slider_->setObjectName("threshold");
    // Whole hundredths, as thresholdAt() and thresholdPosition() count them: position 42 stands
    // for 0.42, an arrow key moves by 0.01 and a page step by 0.10.
    slider_->setRange(0, 100);
    slider_->setSingleStep(1);
    slider_->setPageStep(10);
    thresholdLayout->addWidget(slider_);
    auto* ends = new QWidget(threshold);
    auto* endsLayout = new QHBoxLayout(ends);
    endsLayout->setContentsMargins(0, 0, 0, 0);
    more_ = new QLabel(ends);
    stricter_ = new QLabel(ends);
    for (auto* end : {more_, stricter_}) {
        end->setFont(OrlivoTheme::font(11, QFont::Normal));
        notes_.push_back(end);
    }
    endsLayout->addWidget(more_);
    endsLayout->addStretch(1);
    endsLayout->addWidget(stricter_);
    thresholdLayout->addWidget(ends);
    content->addWidget(labelledRow(results, thresholdLabel_, threshold));
    // valueChanged also fires when code moves the slider, so redraw() has to block it. While the
    // user drags, each new position is written at once and not only the last one.
    connect(slider_, &QSlider::valueChanged, this,
            [this](int position) { stores_.search.setSemanticThreshold(thresholdAt(position)); });
    thresholdNote_ = note(results);
    content->addWidget(thresholdNote_);
    reset_ = actionButton(results);
    reset_->setObjectName("resetThreshold");
    content->addWidget(reset_, 0, Qt::AlignLeading);
    connect(reset_, &QPushButton::clicked, this,
            [this] { stores_.search.setSemanticThreshold(SearchPreferences::defaultSemanticThreshold); });

    // The account.
    auto* accountBox = section(page, content);
    account_ = new QLabel();
    account_->setObjectName("accountText");
    content->addWidget(labelledRow(accountBox, accountLabel_, account_));
    manageAccount_ = actionButton(accountBox);
    content->addWidget(manageAccount_, 0, Qt::AlignLeading);
    connect(manageAccount_, &QPushButton::clicked, this, &SettingsView::openAccountSheet);

    // Content search: its header is a label with a symbol, drawn in the card
    // where the other cards draw their titles.
    auto* contentBox = section(page, content);
    auto* header = new QWidget(contentBox);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(6);
    headerLayout->addWidget(new OrlivoSymbolView("sparkles", OrlivoTheme::Colour::ink, kHeaderSymbolSize, header));
    contentHeader_ = new QLabel(header);
    contentHeader_->setFont(OrlivoTheme::font(14, QFont::DemiBold));
    headerLayout->addWidget(contentHeader_, 1);
    content->addWidget(header);
    // The layout already leaves kRowSpacing, 10, between two rows; the extra 2 brings the gap
    // under the header to 12.
    content->addSpacing(12 - kRowSpacing);
    status_ = new QLabel();
    status_->setObjectName("contentStatus");
    content->addWidget(labelledRow(contentBox, statusLabel_, status_));
    space_ = new QLabel();
    space_->setObjectName("modelSpace");
    spaceRow_ = labelledRow(contentBox, spaceLabel_, space_);
    content->addWidget(spaceRow_);
    pausingRow_ = new QWidget(contentBox);
    auto* pausingLayout = new QHBoxLayout(pausingRow_);
    pausingLayout->setContentsMargins(0, 0, 0, 0);
    pausingLayout->setSpacing(8);
    auto* spinner = new QProgressBar(pausingRow_);
    // An empty range turns the bar into a busy indicator without a percentage, as there is no
    // progress figure to show for pausing.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(60, 6);
    pausingLayout->addWidget(spinner);
    pausingText_ = new QLabel(pausingRow_);
    pausingText_->setFont(OrlivoTheme::font(12, QFont::Normal));
    pausingLayout->addWidget(pausingText_);
    pausingLayout->addStretch(1);
    content->addWidget(pausingRow_);
    pause_ = actionButton(contentBox);
    pause_->setObjectName("pauseContentSearch");
    content->addWidget(pause_, 0, Qt::AlignLeading);
    // The click only hands the work to the executor. The row changes when the model store's
    // signals lead to redraw(), not here.
    connect(pause_, &QPushButton::clicked, this,
            [this] { spawn(stores_.executor, stores_.preparation.model.pauseContentSearch()); });
    preparation_ = new ModelPreparationView(stores_.preparation, /*showsTitle=*/false, contentBox);
    content->addWidget(preparation_);
    converterWarning_ = symbolLabel(contentBox, "exclamationmark.circle", OrlivoTheme::Colour::muted, converterText_);
    converterText_->setFont(OrlivoTheme::font(12, QFont::Normal));
    notes_.push_back(converterText_);
    content->addWidget(converterWarning_);

    // Data and privacy.
    auto* privacy = section(page, content);
    content->addWidget(symbolLabel(privacy, "lock.shield", OrlivoTheme::Colour::ink, localOnly_));
    storageNote_ = note(privacy);
    content->addWidget(storageNote_);
    manageSources_ = actionButton(privacy);
    manageSources_->setObjectName("manageSources");
    content->addWidget(manageSources_, 0, Qt::AlignLeading);
    connect(manageSources_, &QPushButton::clicked, this, &SettingsView::manageSources);
    accessNote_ = note(privacy);
    content->addWidget(accessNote_);
    purge_ = new QPushButton(privacy);
    purge_->setObjectName("purge");
    purge_->setFlat(true);
    content->addWidget(purge_, 0, Qt::AlignLeading);
    // Only sets the field; followShowPurge() opens the confirmation when the change is signalled.
    // A request made elsewhere through the same field therefore opens the same box.
    connect(purge_, &QPushButton::clicked, this, [this] { stores_.workspace.setShowPurge(true); });

    // retranslate() pairs its titles with this list by index, so a section added, removed or moved
    // here needs the same change there.
    sections_ = {languages, updates, results, accountBox, contentBox, privacy};
    for (auto* box : sections_) column->addWidget(box);
    column->addStretch(1);
}

// Sets only the texts that do not depend on the stores. Those in the face are translated too but
// belong to redraw(), so a change of language needs both calls.
void SettingsView::retranslate() {
    setWindowTitle(text("设置"));
    // One entry for each box in sections_, in the same order; the loop is bounded by sections_, so
    // a shorter array would be read past its end. The null entry is the content-search card, which
    // carries its title in contentHeader_.
    const char* titles[] = {"语言", "软件更新", "搜索结果", "Valdrune 账户", nullptr, "数据与隐私"};
    // A group box takes "&" as the mark of its shortcut letter: "Data & Privacy" keeps its ampersand.
    for (std::size_t i = 0; i < sections_.size(); ++i)
        sections_[i]->setTitle(titles[i] ? text(titles[i]).replace(QLatin1Char('&'), QStringLiteral("&&")) : QString());
    contentHeader_->setText(text("内容搜索"));
    languageLabel_->setText(text("应用语言"));
    auto choices = languageChoices();
    // The labels are replaced in place, which keeps the item data and the current choice; clearing
    // and refilling the picker would lose the selection.
    for (int i = 0; i < language_->count() && i < static_cast<int>(choices.size()); ++i)
        language_->setItemText(i, qtext(choices[i].second));
    languageNote_->setText(text("更改后立即生效。阿拉伯语使用从右到左的布局。"));
    versionLabel_->setText(text("当前版本"));
    version_->setText(qtext(AboutView::version(parts_.bundleInfo)));
    automatic_->setText(text("自动检查更新"));
    updatesNote_->setText(text("发现新版本时会在主界面提示，点击后下载并安装更新。"));
    thresholdLabel_->setText(text("内容匹配程度"));
    slider_->setAccessibleName(text("内容匹配程度"));
    slider_->setAccessibleDescription(text("向左显示更多结果，向右提高匹配要求"));
    more_->setText(text("更多结果"));
    stricter_->setText(text("更严格"));
    thresholdNote_->setText(text("向左可找到更多内容，向右只保留更接近描述的结果。文件名搜索不受影响。"));
    reset_->setText(text("恢复默认设置"));
    accountLabel_->setText(text("账户"));
    manageAccount_->setText(text("管理账户…"));
    statusLabel_->setText(text("状态"));
    spaceLabel_->setText(text("占用空间"));
    pausingText_->setText(text("正在暂停…"));
    pause_->setText(text("暂停内容搜索"));
    converterText_->setText(text("部分文档暂时无法进行内容搜索，请重新安装 Orlivo。"));
    localOnly_->setText(text("文件与查询只在这台 Mac 上处理"));
    storageNote_->setText(text("搜索数据在本机加密保存。最近搜索会在退出应用后清除。"));
    manageSources_->setText(text("管理来源与访问权限…"));
    accessNote_->setText(text("完全磁盘访问仅用于你勾选并保存的本地来源，授权后不会自动扩大搜索范围。"));
    purge_->setText(text("清除搜索数据…"));
    // Serves an open confirmation when the language changes, and also a new one: followShowPurge()
    // sets no title or message itself and relies on this block for them.
    if (confirmation_) {
        confirmation_->setWindowTitle(text("清除搜索数据？"));
        confirmation_->setText(text("清除搜索数据？"));
        confirmation_->setInformativeText(
            text("将清除搜索数据并移出全部已添加的来源，原文件不会删除。此操作无法撤销，之后需要重新添加来源才能搜索。"));
        if (confirm_) confirm_->setText(text("清除搜索数据"));
        if (cancel_) cancel_->setText(text("取消"));
    }
    readLanguage();
}

// Adds the three inputs that SettingsInputs::of() does not fill. Without them the converter would
// count as present and the size as neither known nor being measured.
SettingsFace SettingsView::face() const {
    auto in = SettingsInputs::of(stores_.reads(), updater_);
    in.officeConverter = officeConverter_;
    in.modelBytes = modelBytes_;
    in.measuringSpace = measuringSpace_;
    return settingsFace(in);
}

// Takes nothing over from the previous call, so it may run after any signal and any number of
// times. It must not write to the stores, or a redraw could set off another one.
void SettingsView::redraw() {
    const auto shown = face();
    {
        QSignalBlocker quiet(automatic_);
        automatic_->setChecked(shown.automaticChecks);
    }
    automatic_->setEnabled(shown.automaticChecksEnabled);
    updateNote_->setVisible(shown.updateNote.has_value());
    updateNote_->setText(qtext(shown.updateNote.value_or("")));

    // Without the blocker, showing a value would change it: a stored 0.423 is shown at position
    // 42, and valueChanged would write 0.42 back. An unchanged position is left alone, so the
    // redraw caused by the user's own drag does not move the slider.
    if (int position = thresholdPosition(stores_.search.semanticThreshold()); slider_->value() != position) {
        QSignalBlocker quiet(slider_);
        slider_->setValue(position);
    }
    reset_->setEnabled(shown.resetEnabled);
    account_->setText(qtext(shown.accountText));

    status_->setText(qtext(shown.contentStatus));
    spaceRow_->setVisible(shown.showsSpace);
    space_->setText(qtext(shown.spaceText));
    pausingRow_->setVisible(shown.action == ContentSearchAction::pausing);
    pause_->setVisible(shown.action == ContentSearchAction::pause);
    pause_->setEnabled(shown.pauseEnabled);
    preparation_->setVisible(shown.action == ContentSearchAction::preparation);
    converterWarning_->setVisible(shown.converterWarning);

    purge_->setEnabled(shown.purgeEnabled);
    if (confirm_) confirm_->setEnabled(shown.purgeActionEnabled);
}

// The palettes hold fixed colours and do not follow the theme by themselves, so this runs once
// after build() and again whenever the appearance watcher reports a change.
void SettingsView::applyColours() {
    for (auto* label : notes_) {
        auto palette = label->palette();
        palette.setColor(QPalette::WindowText, OrlivoTheme::muted());
        label->setPalette(palette);
    }
    auto palette = purge_->palette();
    // Both groups get the full red, so the button keeps its colour when the window loses focus.
    // The disabled group gets the same red at 40 percent opacity, since otherwise a disabled
    // button would not look faded.
    for (auto group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::ButtonText, destructiveRed());
    auto faded = destructiveRed();
    faded.setAlphaF(0.4);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, faded);
    purge_->setPalette(palette);
}

// Runs at the end of retranslate(), so the picker also follows a language set somewhere else.
// findData() gives -1 for a value the picker does not have, and the selection then stays as it is.
void SettingsView::readLanguage() {
    if (int index = language_->findData(rawValue(LocalizationSettings::shared().language())); index >= 0 && index != language_->currentIndex()) {
        QSignalBlocker quiet(language_);
        language_->setCurrentIndex(index);
    }
}

void SettingsView::chooseLanguage(int index) {
    // The item data may not name a known language, for instance when the index has no item;
    // nothing is written then.
    auto choice = language::fromRawValue(language_->itemData(index).toString().toStdString());
    // The setting writes only a different value; the environment redraws every window.
    if (choice) LocalizationSettings::shared().setLanguage(*choice);
}

void SettingsView::toggleAutomaticChecks(bool on) {
    // Before the updater started its setting may not be written: the toggle keeps the old value.
    if (updater_.started()) updater_.updater().setAutomaticallyChecksForUpdates(on);
    // The click has already flipped the box, so it is set to what the updater reports. If the
    // updater has not started and reports off, a box the user has just ticked is unticked again.
    QSignalBlocker quiet(automatic_);
    automatic_->setChecked(updater_.automaticallyChecksForUpdates());
}

// The order matters to what the user sees: managing begins with the agent's current roots and the
// library page is chosen before the main window is asked to open. The callback may be empty, and
// then only the stores change.
void SettingsView::manageSources() {
    stores_.localSources.beginManaging(stores_.preparation.agent.status().roots);
    stores_.workspace.setPage(WorkspacePage::library);
    if (openMainWindow_) openMainWindow_();
}

void SettingsView::openAccountSheet() {
    // One sheet at a time: a second click does nothing while it exists. It deletes itself on
    // closing, after which a click makes a new one.
    if (accountSheet_) return;
    // The callback captures the two stores and not this window, so it depends only on the stores
    // outliving the sheet.
    SearchStore* search = &stores_.search;
    ModelDownloadStore* download = &stores_.preparation.download;
    accountSheet_ = new AccountView(
        stores_.preparation.account,
        [search, download] {
            search->invalidateSearchCache();
            download->userWillLogOut();
        },
        this);
    accountSheet_->setAttribute(Qt::WA_DeleteOnClose);
    accountSheet_->setWindowModality(Qt::WindowModal);
    accountSheet_->open();
}

// Makes the confirmation match the showPurge field: false closes a visible one, true opens one
// unless it already exists. It runs on each change of the field and once from the constructor.
void SettingsView::followShowPurge() {
    if (!stores_.workspace.showPurge()) {
        // reject() ends in the finished handler below, which clears the pointers and writes false
        // again, the value the field already has.
        if (confirmation_ && confirmation_->isVisible()) confirmation_->reject();
        return;
    }
    if (confirmation_) return;
    confirmation_ = new QMessageBox(this);
    confirmation_->setObjectName("purgeConfirmation");
    confirmation_->setAttribute(Qt::WA_DeleteOnClose);
    confirmation_->setWindowModality(Qt::WindowModal);
    confirmation_->setIcon(QMessageBox::Warning);
    confirm_ = confirmation_->addButton(text("清除搜索数据"), QMessageBox::DestructiveRole);
    // Our own cancel button: a standard one would take Qt's untranslated text.
    cancel_ = confirmation_->addButton(text("取消"), QMessageBox::RejectRole);
    auto* cancel = cancel_.data();
    // Return and Escape both lead to cancel, so neither key can start a clear that cannot be
    // undone.
    confirmation_->setDefaultButton(cancel);
    confirmation_->setEscapeButton(cancel);
    auto palette = confirm_->palette();
    palette.setColor(QPalette::ButtonText, destructiveRed());
    confirm_->setPalette(palette);
    connect(confirm_, &QPushButton::clicked, this, [this] {
        // Not tied to this window: closing it does not stop the clear.
        spawn(stores_.executor, stores_.purge());
    });
    // Every way of closing it, its buttons and Escape included, writes the field back.
    connect(confirmation_, &QDialog::finished, this, [this] {
        // Closed: the next request opens a new one, even before this one is deleted.
        confirmation_.clear();
        confirm_.clear();
        cancel_.clear();
        // Comes after the pointers are cleared, because the change can lead straight back into
        // followShowPurge(), which must not find the box that is just closing.
        stores_.workspace.setShowPurge(false);
    });
    // The box still lacks its title and message, which retranslate() sets, and redraw() decides
    // whether its clear button is enabled. Both have to happen before it opens.
    retranslate();
    redraw();
    confirmation_->open();
}

void SettingsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
        redraw();
    }
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown again after being minimised is no new showing.
    if (event->spontaneous()) return;
    // No signal tells of a converter being installed or removed, so one added while the window is
    // open is noticed only at its next showing. The model's size is measured afresh for the same
    // reason.
    officeConverter_ = DocumentPages::officeExecutable().has_value();
    measure();
}

// A run given up here leaves measuringSpace_ set. That does no harm to the next showing, because
// showEvent() calls measure(), which sets the state anew.
void SettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous()) return;
    // The window's measurement ends with it; a late value is dropped.
    ++measurement_;
}

// Raising the number makes every earlier run out of date. If run 4 is still walking a folder when
// the installed model changes, run 5 starts, and measured() drops the value of run 4 when it
// arrives. The number is raised even without a folder, so a late size of a removed model is not
// shown.
void SettingsView::measure() {
    const int run = ++measurement_;
    // Forgets the old size, since modelSpaceText() prefers a known size and would show it instead
    // of saying that a measurement is running.
    modelBytes_.reset();
    const auto folder = stores_.preparation.download.installedURL();
    if (!folder) {
        measuringSpace_ = false;
        redraw();
        return;
    }
    measuringSpace_ = true;
    redraw();
    // The window may be deleted while the worker runs, so the worker gets copies of the path, the
    // function and the run number. It only passes self on; the pointer is tested and used on the
    // main thread.
    QPointer<SettingsView> self(this);
    measurementPool().start([self, run, measure = parts_.measure, path = folder->string()] {
        std::optional<std::int64_t> bytes;
        try {
            // With no measuring function, or after an exception, bytes stays empty and is still
            // delivered, so the row does not remain at the measuring text.
            if (measure) bytes = measure(path);
        } catch (...) {
            // Not measurable: the row says so.
        }
        // The call is addressed to the application object and not to the window, which may be gone
        // by then. Being queued, it runs in the application's thread, where widgets may be
        // changed.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, run, bytes] {
                if (self) self->measured(run, bytes);
            },
            Qt::QueuedConnection);
    });
}

void SettingsView::measured(int run, std::optional<std::int64_t> bytes) {
    // Returns before touching anything: a newer run may still be measuring, and an outdated value
    // must not end its state. A current run without a value clears measuringSpace_, and the row
    // then says that the size cannot be read.
    if (run != measurement_) return;
    modelBytes_ = bytes;
    measuringSpace_ = false;
    redraw();
}

}  // namespace murnvale::app
