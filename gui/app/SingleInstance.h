#pragma once
// One configuration program per user: the first instance holds a lock file and listens
// on a local socket, both in the user's runtime folder ($XDG_RUNTIME_DIR, a folder only
// the user may enter). A second instance hands its command line to the first over the
// socket and ends; the first brings its main window forward.
//
// The lock, not the socket file, says that a first instance runs: the system releases
// it when the process ends in any way, so the socket file a killed instance left behind
// does not block the next start (it is removed and made again).
#include <QLocalServer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace gui::app {

class SingleInstance {
 public:
  // `folder`: where the lock and the socket lie (empty: the user's runtime folder).
  explicit SingleInstance(QString folder = {});
  ~SingleInstance();

  // True when this process is the first (it then listens); false when another one
  // runs and took `arguments` (or could not be reached: nothing is started twice).
  bool claim(const QStringList& arguments);
  // Called with the command line of each later instance.
  void onArguments(std::function<void(const QStringList&)> handler) { handler_ = std::move(handler); }

  QString socketPath() const { return folder_ + "/CorvaneGUI.socket"; }
  QString lockPath() const { return folder_ + "/CorvaneGUI.lock"; }

 private:
  void accept();

  QString folder_;
  int lockFd_ = -1;
  std::unique_ptr<QLocalServer> server_;
  std::function<void(const QStringList&)> handler_;
};

}  // namespace gui::app
