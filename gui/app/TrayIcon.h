#pragma once
// The configuration program in the tray: the icon, and its menu (Open..., Start Server,
// Stop Server, Restart Server, Exit) with the service commands enabled by the
// service's state, asked once each time the menu opens. A left or right click opens
// the menu. The tray owns the main window: Open makes it (again, after the user closed
// it) or brings it forward; Exit closes it and ends the program.
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>

#include "app/MainWindow.h"

namespace gui::app {

class TrayIcon final : public QObject {
 public:
  TrayIcon(std::function<MainWindow*()> makeMainWindow, ServiceControl& service);
  ~TrayIcon() override;

  void show();
  void open();
  void exit();

  QSystemTrayIcon& icon() { return icon_; }
  QMenu& menu() { return menu_; }
  MainWindow* mainWindow() const { return main_; }
  // Refreshes the menu's commands from the service's state.
  void updateMenu();

  // Called when the menu has opened (the end-to-end run's event).
  std::function<void()> onMenuShown;

 private:
  std::function<MainWindow*()> makeMainWindow_;
  ServiceControl& service_;
  QSystemTrayIcon icon_;
  QMenu menu_;
  QAction *open_, *start_, *stop_, *restart_, *exit_;
  QPointer<MainWindow> main_;
};

}  // namespace gui::app
