// The application's process entry and the objects it keeps.
#include "App/AppEntry.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include <QApplication>

#include "App/DesktopEdges.h"
#include "App/MainWindow.h"
#include "App/MainWindowAccess.h"
#include "App/PageParts.h"
#include "App/TrayNotice.h"
#include "App/TrayPanel.h"
#include "App/UrlRouting.h"
#include "Stores/AppStore.h"
#include "Stores/CloudWorkStore.h"
#include "Views/AboutView.h"
#include "Views/ContentInputs.h"
#include "Views/LocalizationEnvironment.h"
#include "Views/OrlivoAssets.h"
#include "Views/OrlivoTheme.h"
#include "Views/SettingsView.h"
#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "Views/StandardUpdateUserDriver.h"
#include "Views/UpdateViews.h"
#include "murnvale/platformmac/AppInstance.h"
#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale::app {

namespace {

// Takes the process from its arguments to the event loop. runApplication first offers its URLs to
// a running instance; only without one does it build the QApplication and an AppEntry, take the
// socket and show the main window. AppEntry makes the store first, then the windows and tray that
// use it. URLs reach openForwarded either from the command line or, queued to the GUI thread, from
// the listener. Main windows delete themselves on close, so mainWindow() may return a different
// object from one call to the next.
constexpr const char* kStartupProbeFlag = "--startup-probe";

void bringUp(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
}

// The application in front: its active window, else the main window when shown.
void activateApplication(QWidget* mainWindow) {
    QWidget* window = QApplication::activeWindow();
    if (!window && mainWindow && mainWindow->isVisible()) window = mainWindow;
    // With no active window and the main window hidden or closed, nothing is raised; this does not
    // open one.
    if (!window) return;
    window->raise();
    window->activateWindow();
}

// A relaunch after an update waits for the copy that started it to end, so
// that it does not find that copy's single-instance socket and exit.
void waitForExit(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Signal 0 sends nothing and only tests whether the process exists. EPERM also means that it
    // does, under another user; ESRCH ends the wait.
    while (::kill(pid, 0) == 0 || errno == EPERM) {
        // After ten seconds, about 200 checks, the start goes on regardless.
        if (std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

AppEntry::AppEntry(AppServices services, std::optional<AppUpdateOptions> updates)
    : updateOptions_(std::move(updates)) {
    // The gaps are filled before services is moved into the store below.
    if (!services.opener) services.opener = std::make_shared<DesktopUrlOpener>();
    if (!services.clipboard) services.clipboard = std::make_shared<SystemClipboard>();
    if (!services.picker) services.picker = std::make_shared<FolderDialogPicker>();
    if (!services.inputPicker) services.inputPicker = std::make_shared<InputDialogPicker>();
    language_ = std::make_unique<LocalizationEnvironment>();
    store_ = std::make_unique<AppStore>(std::move(services));
    // Asked only while no main window is held: the one made before its first show, else a new one.
    mainAccess_ = std::make_unique<MainWindowAccess>([this]() -> QWidget* { return &mainWindow(); });
    // updater() is called here, so the update store is already made, and updateOptions_ used up,
    // by the end of construction.
    settings_ = std::make_unique<SettingsView>(settingsStores(*store_), updater(), [this] { showMainWindow(); });
    settings_->setFixedSize(kSettingsSize);
    if (TrayPanel::available())
        tray_ = std::make_unique<TrayPanel>(
            store_->agent(), store_->searchStore(), store_->workspace(), [this] { showMainWindow(); },
            [] { QCoreApplication::quit(); });
    // Without a tray nothing could bring a closed main window back.
    QApplication::setQuitOnLastWindowClosed(!tray_);
    // The callback uses tray_ unchecked, so a notice exists only along with a tray.
    if (tray_ && store_->services().defaults)
        trayNotice_ = std::make_unique<TrayNotice>(
            *store_->services().defaults,
            [this](const QString& title, const QString& text) { tray_->notify(title, text); });
    if (trayNotice_) trayNotice_->watch(*mainAccess_);
}

// This body runs before the members are destroyed, so the main windows go while the store and the
// updater they use still exist.
AppEntry::~AppEntry() {
    // The main windows are top-level widgets that delete themselves on close.
    delete mainAccess_->window();
    // If this was the window just deleted, the QPointer is null by now and the delete does
    // nothing.
    delete unshown_.data();
}

MainWindow* AppEntry::newMainWindow() {
    MenuHooks hooks{[this] { bringUp(aboutWindow()); }, [this] { bringUp(*settings_); },
                    [] { QCoreApplication::quit(); }, &updater()};
    auto* window = new MainWindow(*store_, hooks);
    // Closing destroys the window, and unshown_ then becomes null by itself.
    window->setAttribute(Qt::WA_DeleteOnClose);
    new MainWindowUpdateRegistration(updater(), *window, [this] { showMainWindow(); });
    unshown_ = window;
    return window;
}

MainWindow& AppEntry::mainWindow() {
    if (auto* held = qobject_cast<MainWindow*>(mainAccess_->window())) return *held;
    // Qt sets this attribute at the first explicit show or hide, so a window is reused here only
    // until then. At startup, setStartupProbe() and the showMainWindow() after it thus act on the
    // same window.
    if (!unshown_ || unshown_->testAttribute(Qt::WA_WState_ExplicitShowHide)) newMainWindow();
    return *unshown_;
}

AboutView& AppEntry::aboutWindow() {
    if (!about_) {
        about_ = std::make_unique<AboutView>(updater(), EmbeddingRelease::mainBundleInfo(), store_->services().opener);
    }
    return *about_;
}

AppUpdateStore& AppEntry::updater() {
    if (!updater_) {
        AppUpdateOptions options;
        if (updateOptions_) {
            options = std::move(*updateOptions_);
            // A moved-from optional still counts as holding a value, so it is emptied explicitly.
            updateOptions_.reset();
        } else {
            options.host = SoftwareUpdater::Host::standard();
            options.standardDriver = std::make_shared<StandardUpdateUserDriver>();
        }
        // A callback given in the options is kept. The default looks the main window up at each
        // call, since the window may have been closed and made again.
        if (!options.activateApplication)
            options.activateApplication = [this] { activateApplication(mainAccess_->window()); };
        updater_ = std::make_unique<AppUpdateStore>(std::move(options));
    }
    return *updater_;
}

void AppEntry::showMainWindow() { mainAccess_->bringForward(); }

void AppEntry::openForwarded(const std::vector<std::string>& urls) {
    if (urls.empty()) {
        showMainWindow();
        return;
    }
    for (const auto& text : urls) {
        // Malformed text gives an invalid URL, which is skipped while the rest are still routed. A
        // list of nothing but invalid URLs does not bring the window forward.
        QUrl url(QString::fromStdString(text), QUrl::StrictMode);
        if (url.isValid())
            routeURL(url, handlersOf(store_->account(), store_->cloudWork().nativeAuthorization(), store_->workspace(),
                                     [this] { showMainWindow(); }));
    }
}

std::unique_ptr<AppInstanceListener> AppEntry::listenForLaterStarts(const AgentSocketLocation& location) {
    auto log = logging::category("AppActions");
    return AppInstanceListener::acquire(location, [this, log](std::vector<std::string> forwarded) {
        log->info("a later start forwarded {} URLs", forwarded.size());
        // Queued, so openForwarded() runs from the event loop of the thread this object lives in.
        // As this object is the context, calls still pending when it is destroyed are dropped.
        QMetaObject::invokeMethod(
            this, [this, forwarded = std::move(forwarded)] { openForwarded(forwarded); }, Qt::QueuedConnection);
    });
}

int runApplication(int argc, char** argv) {
    setProgramName("MurnvaleApp");
    logging::setup("MurnvaleApp");
    auto log = logging::category("AppActions");
    bool startupProbe = false;
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == kStartupProbeFlag) {
            startupProbe = true;
        } else if (argument == SoftwareUpdater::kRelaunchedFromFlag && i + 1 < argc) {
            char* end = nullptr;
            long pid = std::strtol(argv[++i], &end, 10);
            // The whole text must be a number, so "123x" is ignored. Values below 1 would make
            // kill() address process groups instead of one process. The wait comes before the
            // forwarding below, which could otherwise reach the copy that is ending.
            if (end && !*end && pid > 1) waitForExit(static_cast<pid_t>(pid));
        } else if (!argument.starts_with("-")) {
            // Other arguments with a leading dash are not taken as URLs.
            urls.emplace_back(argument);
        }
    }

    auto location = AgentSocketLocation::standard();
    // Done before the QApplication exists, so a later start ends without loading any of the
    // interface.
    switch (forwardToRunningInstance(location, urls)) {
    case ForwardResult::delivered:
        return 0;
    case ForwardResult::refused:
        std::fprintf(stderr, "MurnvaleApp: another program holds the application's socket in %s\n",
                     location.folder.c_str());
        return 1;
    case ForwardResult::noInstance:
        break;
    }

    ::umask(077);
    QApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Orlivo"));
    application.setDesktopFileName(QStringLiteral("MurnvaleApp"));
    L10n::resourceBundle();
    OrlivoTheme::registerFonts();
    application.setWindowIcon(OrlivoAssets::appIcon());
    AppEntry entry(AppServices::standard());

    std::unique_ptr<AppInstanceListener> listener;
    try {
        listener = entry.listenForLaterStarts(location);
    } catch (const std::system_error& e) {
        // Not fatal: the application can run on without a listener.
        log->error("the single-instance socket is unavailable: {}", e.code().message());
    }
    // Without a listener, another start may have taken the socket since the first attempt, so the
    // URLs are offered once more. If that is not delivered either, this process carries on by
    // itself.
    if (!listener && forwardToRunningInstance(location, urls) == ForwardResult::delivered) return 0;

    entry.mainWindow().setStartupProbe(startupProbe);
    entry.showMainWindow();
    // An empty list would mean a plain second start and bring the window forward again.
    if (!urls.empty()) entry.openForwarded(urls);
    int code = application.exec();
    // The listener's callback refers to entry, so it goes first.
    listener.reset();
    return code;
}

}  // namespace murnvale::app
