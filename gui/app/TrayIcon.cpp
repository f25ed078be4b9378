/*
 * Puts the program in the tray and routes menu clicks to the main window or to the service
 * control. The main window is made on demand and held by a guarded pointer, which turns null when
 * the window is destroyed, so opening again makes a new one. Both ways of opening the menu emit
 * its aboutToShow signal, which refreshes the service commands first.
 */
#include "app/TrayIcon.h"

#include <QApplication>
#include <QCursor>
#include <QStyle>

#include "kit/IconLibrary.h"

namespace gui::app {

TrayIcon::TrayIcon(std::function<MainWindow*()> makeMainWindow, ServiceControl& service)
    : makeMainWindow_(std::move(makeMainWindow)), service_(service) {
  icon_.setIcon(icons::loadIconAsPerDpi(QStringLiteral("PNG_CORVANE_CONFIG"), ImageUse::Dpi));
  icon_.setToolTip(QStringLiteral("Velloran Corvane").left(63));
  open_ = menu_.addAction(icons::icon(QStringLiteral("PNG_CORVANE_CONFIG")), QStringLiteral("Open..."), this,
                          [this] { open(); });
  menu_.addSeparator();
  const QString title = QStringLiteral("Velloran Corvane");
  start_ = menu_.addAction(icons::icon(QStringLiteral("PNG_SVCSTART")), QStringLiteral("Start Server"), this,
                           [this, title] { service_.start(true, title); });
  stop_ = menu_.addAction(icons::icon(QStringLiteral("PNG_SVCSTOP")), QStringLiteral("Stop Server"), this,
                          [this, title] { service_.stop(true, title); });
  restart_ = menu_.addAction(icons::icon(QStringLiteral("PNG_SVCRESTART")), QStringLiteral("Restart Server"), this,
                             [this, title] { service_.restart(true, title); });
  menu_.addSeparator();
  exit_ = menu_.addAction(icons::icon(QStringLiteral("PNG_EXIT")), QStringLiteral("Exit"), this, [this] { exit(); });
  connect(&menu_, &QMenu::aboutToShow, this, [this] { updateMenu(); });
  connect(&menu_, &QMenu::aboutToShow, this, [this] {
    // aboutToShow fires before the menu is visible, so the callback is queued to run from the
    // event loop afterwards. It is tested now but called later, so it must stay set in between.
    if (onMenuShown)
      QMetaObject::invokeMethod(
          this, [this] { onMenuShown(); }, Qt::QueuedConnection);
  });
  icon_.setContextMenu(&menu_);
  // A left click opens the menu as the right one does; a middle click does nothing.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos() - QPoint(10, 0));
  });
}

TrayIcon::~TrayIcon() {
  if (main_) delete main_.data();
}

void TrayIcon::show() { icon_.show(); }

void TrayIcon::updateMenu() {
  // One state answer serves all three commands, so they cannot contradict each other.
  const ServiceCommandStates states = serviceCommandStates(service_.state());
  start_->setEnabled(states.start);
  stop_->setEnabled(states.stop);
  restart_->setEnabled(states.restart);
}

void TrayIcon::open() {
  if (!main_) {
    // The factory must return a window, since the result is used at once. Deleting on close is
    // what clears main_.
    main_ = makeMainWindow_();
    main_->setAttribute(Qt::WA_DeleteOnClose);
  }
  main_->show();
  main_->raise();
  main_->activateWindow();
}

void TrayIcon::exit() {
  icon_.hide();
  if (main_) main_->close();
  QApplication::exit(0);
}

}  // namespace gui::app
