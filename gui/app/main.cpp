// CorvaneGUI: the configuration program. Command-line modes first (they need no
// display); otherwise one instance per user with its tray icon and main window.
//
// For the end-to-end tests, CORVANE_GUI_EVENTS=1 makes the program print one line on
// standard output at each step a test waits for ("tray-shown X Y W H", "menu-open-at X Y"
// then "menu-shown", "main-shown", "main-closed" (the main window deleted), "dpi DPI tree-image PIXELS" (the DPI
// helper's DPI in use and the size of the tree's images), "list NAME|NAME...", "dialog-shown N TITLE"), and
// CORVANE_GUI_SCREENSHOTS=DIR saves the main window, the tray menu and every dialog there as PNG files when they show
// (NAME.png, the widget; screen-NAME.png, the whole screen).
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <iostream>
#include <memory>

#include "RegistryKeys.h"
#include "SettingsLight.h"
#include "app/MainWindow.h"
#include "app/PrivilegedHelper.h"
#include "app/RoadCheck.h"
#include "app/SingleInstance.h"
#include "app/Startup.h"
#include "app/StartupRefusal.h"
#include "app/TrayIcon.h"
#include "app/VaultTree.h"
#include "kit/DpiHelper.h"
#include "kit/IconLibrary.h"
#include "kit/Observation.h"
#include "kit/ProgressDialog.h"
#include "kit/QMessageBoxPrompter.h"
#include "kit/ScreenMetricsReader.h"
#include "kit/ServiceControl.h"
#include "platform/Com.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"

namespace {

using namespace gui;
using namespace gui::app;

using observation::screenshot;
using observation::wanted;

void event(const QString& line) { observation::tell(line); }

int runMode(const StartupCommand& command, int argc, char** argv) {
  std::unique_ptr<QCoreApplication> app;
  std::unique_ptr<QMessageBoxPrompter> prompter;
  if (command.mode == Mode::Setup) {
    auto widgets = std::make_unique<QApplication>(argc, argv);
    observation::followFocus(*widgets);
    observation::followDialogs(*widgets);
    // The DPI helper reads the screen the windows show on (the wizard's pages too).
    DpiHelper::setMetricsSource(readScreenMetrics);
    app = std::move(widgets);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  prompter = std::make_unique<QMessageBoxPrompter>();
  ProgressDialog* progress = nullptr;
  std::unique_ptr<ProgressDialog> progressOwner;
  if (command.mode == Mode::Setup) {
    progressOwner = std::make_unique<ProgressDialog>();
    progress = progressOwner.get();
  }
  // The service is controlled as the window controls it: through the privileged road
  // where it is another account's (the state root is not made here: the setup makes it).
  const std::string helperProgram = plat::executableDirectory() + "/cvguihelper";
  PrivilegedHelper helper(helperProgram, plat::chooseStateRoot().path);
  const RoadCheckEnvironment road{helperProgram};
  ServiceControl service(std::make_unique<RoadServiceControl>(ServiceControl::openInstalled(), helper), *prompter,
                         progress);
  WizardLibrary wizard(plat::executableDirectory(), defaultDataFolder(), productName(), *prompter,
                       [&service] { service.start(true); });
  StartupEnvironment env{
      wizard,
      [&service] { return service.start(false) ? std::string() : service.lastFailure().toStdString(); },
      [] { return SettingsLight().mzGetLanguage(); },
      std::cout,
      std::cerr,
      [&helper, &road](Mode mode) { return commandLineModeProblem(mode, helper, road); },
      command.mode == Mode::Setup ? prompter.get() : nullptr};
  return exitStatusOf(runCommandLineMode(command, env).value_or(0));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> tokens;
  for (int i = 0; i < argc; ++i) tokens.push_back(argumentToken(argv[i]));
  const StartupCommand command = parseStartupCommand(tokens);
  if (command.mode != Mode::Normal) return runMode(command, argc, argv);

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("CorvaneGUI"));
  QApplication::setQuitOnLastWindowClosed(false);
  observation::followFocus(app);
  observation::followDialogs(app);
  // Sizes and icons follow the screen's DPI (kit/DpiHelper.h), read once from it.
  DpiHelper::setMetricsSource(readScreenMetrics);
  QApplication::setWindowIcon(gui::icons::icon(QStringLiteral("PNG_CORVANE_CONFIG")));
  QStringList arguments = QApplication::arguments();

  SingleInstance instance;
  if (!instance.claim(arguments)) return 0;

  QMessageBoxPrompter prompter;
  if (const ServerKeyState state = serverKeyState(); state != ServerKeyState::Readable) {
    prompter.ask({Tone::Warning, {}, startupRefusalText(state, plat::stateRoot()), {Answer::Ok}, Answer::Ok});
    return 0;
  }
  // May this user change the server at all, directly or through the privileged road?
  const std::string helperProgram = plat::executableDirectory() + "/cvguihelper";
  PrivilegedHelper helper(helperProgram, plat::stateRoot());
  if (const std::string problem = roadProblem(helper, RoadCheckEnvironment{helperProgram}); !problem.empty()) {
    prompter.ask({Tone::Warning, {}, QString::fromStdString(problem), {Answer::Ok}, Answer::Ok});
    return 0;
  }
  // Every change of the registry and the secret store goes through the road from here
  // on when they are the service account's.
  helper.installRoutes();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int code = 0;
  {
    ProgressDialog progress;
    ServiceControl service(std::make_unique<RoadServiceControl>(ServiceControl::openInstalled(), helper), prompter,
                           &progress);
    std::string error;
    VaultTree tree(VaultTree::createControl(error));
    bool errorShown = false;

    TrayIcon tray(
        [&]() -> MainWindow* {
          auto* window = new MainWindow(tree, service, helper, prompter);
          prompter.setParent(window);
          window->onShown = [window] {
            // After the first paint, so the grab shows what the user sees.
            QTimer::singleShot(200, window, [window] {
              QStringList names;
              QTreeWidget* list = window->contentList();
              for (int i = 0; i < list->topLevelItemCount(); ++i) names << list->topLevelItem(i)->text(0);
              screenshot(window, QStringLiteral("main-window"));
              event(QStringLiteral("main-shown"));
              DpiHelper& dpi = DpiHelper::get();
              event(QStringLiteral("dpi %1 tree-image %2")
                        .arg(dpi.dpiInUse())
                        .arg(dpi.desiredBitmapImageSz(ImageUse::Tree)));
              event(QStringLiteral("list ") + names.join('|'));
            });
          };
          // Closed by the user, the window is deleted (the tray keeps the program).
          QObject::connect(window, &QObject::destroyed, [] { event(QStringLiteral("main-closed")); });
          if (!error.empty() && !errorShown) {
            errorShown = true;
            QTimer::singleShot(0, window, [&prompter, &error] {
              prompter.error(QString::fromStdString(error) + QStringLiteral("\nPlease repair/reinstall ") +
                             QString::fromStdString(productName()) + ".");
            });
          }
          return window;
        },
        service);
    tray.onMenuShown = [&tray] {
      QTimer::singleShot(200, &tray.menu(), [&tray] {
        screenshot(&tray.menu(), QStringLiteral("tray-menu"));
        // The middle of its first entry (Open...) in the display's pixels: a click there
        // needs no keyboard, which a loaded display server may give the menu late.
        const QList<QAction*> entries = tray.menu().actions();
        if (!entries.isEmpty()) {
          const QPoint at = tray.menu().mapToGlobal(tray.menu().actionGeometry(entries.first()).center());
          const qreal ratio = tray.menu().devicePixelRatioF();
          event(QStringLiteral("menu-open-at %1 %2").arg(qRound(at.x() * ratio)).arg(qRound(at.y() * ratio)));
        }
        event(QStringLiteral("menu-shown"));
      });
    };
    instance.onArguments([&tray](const QStringList&) { tray.open(); });
    tray.show();
    // The icon's place, once the tray has embedded it.
    // (told again whenever the tray moves it), for the end-to-end tests.
    if (wanted()) {
      auto* watch = new QTimer(&tray);
      watch->setInterval(100);
      auto told = std::make_shared<QRect>();
      QObject::connect(watch, &QTimer::timeout, [&tray, told] {
        const QRect at = tray.icon().geometry();
        if (at.isEmpty() || at == *told) return;
        *told = at;
        // In the display's pixels, as xdotool counts them.
        const qreal ratio =
            QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->devicePixelRatio() : 1.0;
        auto px = [ratio](int v) { return qRound(v * ratio); };
        event(QStringLiteral("tray-shown %1 %2 %3 %4")
                  .arg(px(at.x()))
                  .arg(px(at.y()))
                  .arg(px(at.width()))
                  .arg(px(at.height())));
      });
      watch->start();
    }
    tray.open();
    code = QApplication::exec();
  }
  CoUninitialize();
  PrivilegedHelper::clearRoutes();
  return code;
}
