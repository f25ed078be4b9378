// The server library's log sink: every message goes through the one process-wide
// UserInterface to the host callback interface that the service program handed over.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "ICorvaneInterface.h"
#include "platform/Sync.h"

class Connection;

class UserInterface {
 public:
  UserInterface() = default;
  virtual ~UserInterface();
  UserInterface(const UserInterface&) = delete;
  UserInterface& operator=(const UserInterface&) = delete;

  // Releases the host held so far and keeps a reference to the new one (may be null).
  void mvSetHost(ICorvaneInterface* host);
  // Information messages pass when every bit of their level is in the mask.
  void mvSetLevelMask(uint32_t mask);
  uint32_t muiGetLevelMask();
  bool mbLevelPasses(uint32_t level);

  void mvLogError(HRESULT code, const std::string& text, const std::string& source, WORD category);
  void mvLogWarning(HRESULT code, const std::string& text, const std::string& source, WORD category);
  void mvLogInformation(const std::string& text, const std::string& source, HRESULT code, WORD category,
                        uint32_t level);
  // The count of connected clients has changed: the host is told the count `current`
  // reads. Never waits behind the host's messages (a message may be a store's write of
  // some milliseconds, and every conversation changes the count twice): the count has a
  // lock of its own, and calls that come while one sends are combined into it, which
  // reads the count again and sends it once more. So the host's last count is the
  // latest, whatever the order of the calls.
  void mvSetConnectedClients(const std::function<int32_t()>& current);
  // A message about a request connection: the connection's description is appended,
  // the category follows the request's operation, and negative codes are errors
  // (except a version that lies in cold storage, which is information).
  void mvLog(Connection* connection, HRESULT code, const std::string& text, const std::string& source, uint32_t level);

  // The category of a request's messages, by its operation code.
  static WORD msGetCategory(int32_t operation);

 private:
  template <class F>
  void callHost(F f);

  // Serialises the calls into the host (which may write to a store for each message,
  // for some milliseconds). What decides whether a message is sent at all (the level
  // mask, whether a host is set) is read without it: a message that is not sent never
  // waits for the messages of other threads.
  plat::CriticalSection lock_;
  // The host for the client count (its calls are short): host_ is written under both
  // locks and read under either.
  std::mutex countLock_;
  std::atomic<uint32_t> countCalls_{0};  // calls of mvSetConnectedClients not yet sent for
  ICorvaneInterface* host_ = nullptr;
  std::atomic<bool> hasHost_{false};
  std::atomic<uint32_t> levelMask_{0};
};

UserInterface* gpoGetUserInterface();
