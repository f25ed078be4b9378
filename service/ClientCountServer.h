// The client-count endpoint that other processes (the configuration program) use in place
// of the ArchiveService class: a Unix stream socket, by default
// "<state root>/corvane-service.sock" (mode 0660), with a line protocol:
//
//   "GET\n"    -> "<count>\n"                       (IArchiveService::GetConnectedClients)
//   "WATCH\n"  -> "<count>\n", then "<count>\n" for every change
//                                                    (IArchiveService::ConnectInterface)
//
// Each connection is one CArchiveService object; closing the connection releases it
// (and with it the callback it connected: IArchiveService::ReleaseInterface). The module
// keeps one callback: a later WATCH replaces an earlier one, whose connection is then
// closed. An unknown or overlong line gets "ERR <reason>\n" and the connection is closed.
//
// The count is written to a watcher without blocking: a watcher that does not read its
// lines is dropped when its socket buffer is full, so it never holds up the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IArchiveService.h"
#include "platform/Com.h"

class CServiceModule;

// A watcher's callback: writes "<count>\n" to its socket without blocking. When a line
// does not fit at once the watcher is cut off (the socket is shut down, so the server
// sees the end and drops the connection).
class CSocketCallback : public plat::ComObject<CSocketCallback, ICVCallback> {
 public:
  // Takes over the socket; it is closed when the last reference goes.
  explicit CSocketCallback(int fd);
  HRESULT SetConnectedClients(int32_t lClientCount) override;
  // No more lines; shuts the socket down.
  void CutOff();
  bool IsCutOff();
  int fd() const { return fd_; }
  ~CSocketCallback() override;

 private:
  std::mutex lock_;
  int fd_;
  bool cutOff_ = false;
};

class ClientCountServer {
 public:
  static constexpr size_t kMaxConnections = 16;  // further connections are closed at once
  static constexpr size_t kMaxLine = 64;         // bytes of one request line
  static constexpr int kIdleMs = 30000;          // a connection that asks nothing is closed

  explicit ClientCountServer(CServiceModule& module);
  ~ClientCountServer();
  ClientCountServer(const ClientCountServer&) = delete;
  ClientCountServer& operator=(const ClientCountServer&) = delete;

  // "<state root>/corvane-service.sock".
  static std::string DefaultPath();

  // Listens on the path and starts the serving thread. Returns 0 or an errno value
  // (EADDRINUSE when another process answers on the path, EEXIST when something that is
  // not a socket lies there, ENAMETOOLONG for a path that does not fit).
  int Start(const std::string& path);
  // Closes every connection, stops the thread and removes the socket file.
  void Stop();
  bool Running() const { return thread_.joinable(); }
  // Tests: the idle bound in place of kIdleMs (set before Start).
  void SetIdleMsForTests(int ms) { idleMs_ = ms; }
  const std::string& Path() const { return path_; }

 private:
  struct Connection;
  void Loop();
  void HandleLine(Connection& c, const std::string& line);
  void Close(Connection& c);
  bool Send(Connection& c, const std::string& text);

  CServiceModule& module_;
  std::string path_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int idleMs_ = kIdleMs;
  std::thread thread_;
  std::vector<std::unique_ptr<Connection>> connections_;  // only the serving thread
};
