// The server library's log sink: every message goes through the one process-wide
// UserInterface to the host callback interface that the service program handed over.
#pragma once

#include <atomic>
#include <cstdint>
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
  void mvSetConnectedClients(int32_t count);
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
  ICorvaneInterface* host_ = nullptr;
  std::atomic<bool> hasHost_{false};
  std::atomic<uint32_t> levelMask_{0};
};

UserInterface* gpoGetUserInterface();
