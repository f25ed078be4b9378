// Placeholder until the system-account kind lands.
#pragma once
#include "LoginConnection.h"
#include "platform/ResultCodes.h"
class LoginConnectionWin : public LoginConnection {
 public:
  void mvRecvLoginStructWithDomain(int timeoutSeconds = 0) { mvRecvLoginStruct(timeoutSeconds); }
  void mvAuthSimple(int) { mvSetResult(E_KESH_LOGIN_FAILED); }
  void mvAuthServerSide(int) { mvSetResult(E_NOTIMPL); }
  bool mbAuthenticated() const { return false; }
  static bool gbIsAllowedUser(const std::string&) { return false; }
};
