/*
 * Lets one process per folder win a file lock and serve a local socket, while a later process
 * sends its arguments there and is told not to run. claim decides which side this process is on;
 * on the winning side accept collects each message until its sender disconnects, then passes the
 * arguments to handler_. Messages arrive through Qt signals, so the event loop must be running.
 */
#include "app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace gui::app {

namespace {

// A command line handed over is small; more is cut.
constexpr qint64 kMaxMessage = 64 * 1024;
constexpr int kHandOverMs = 5000;

}  // namespace

SingleInstance::SingleInstance(QString folder) : folder_(std::move(folder)) {
  if (folder_.isEmpty()) folder_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder_.isEmpty()) folder_ = QDir::tempPath();
}

SingleInstance::~SingleInstance() {
  // The socket goes before the lock: once the lock is free, a new instance may create its own
  // socket at the same path.
  if (server_) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::claim(const QStringList& arguments) {
  QDir().mkpath(folder_);
  const QByteArray lock = lockPath().toLocal8Bit();
  // O_CLOEXEC keeps the descriptor out of programs started from here; an inherited one would hold
  // the lock after this process ends.
  lockFd_ = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ >= 0 && ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
    // First: a socket file left by an instance that was killed goes.
    QLocalServer::removeServer(socketPath());
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { accept(); });
    server_->listen(socketPath());
    return true;
  }
  if (lockFd_ < 0) return true;  // no lock can be made: run rather than refuse
  ::close(lockFd_);
  lockFd_ = -1;
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (socket.waitForConnected(kHandOverMs)) {
    QByteArray message;
    // A NUL ends each argument, so an argument with spaces, such as "a b", arrives whole.
    for (const QString& a : arguments) message += a.toUtf8() + '\0';
    socket.write(message.left(kMaxMessage));
    socket.waitForBytesWritten(kHandOverMs);
    socket.disconnectFromServer();
  }
  return false;
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // On the heap because it must outlive this call; the disconnected handler frees it.
    auto* buffer = new QByteArray;
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
      buffer->append(socket->read(kMaxMessage - buffer->size()));
      if (buffer->size() >= kMaxMessage) socket->abort();
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [this, socket, buffer] {
      buffer->append(socket->readAll().left(kMaxMessage - buffer->size()));
      QStringList arguments;
      for (const QByteArray& part : buffer->split('\0'))
        if (!part.isEmpty()) arguments << QString::fromUtf8(part);
      delete buffer;
      socket->deleteLater();
      if (handler_) handler_(arguments);
    });
  }
}

}  // namespace gui::app
