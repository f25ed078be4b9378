#include "login/LoginKinds.h"

#include <set>
#include <vector>

#include "login/LoginConnectionLDAP.h"
#include "login/LoginConnectionVelloran.h"
#include "login/LoginConnectionWin.h"
#include "platform/Errors.h"
#include "platform/Text.h"

std::unique_ptr<LoginConnection> gpoChooseLoginKind(int32_t connectType, LoginKindRule rule, const std::string& vault,
                                                    const std::string& user,
                                                    const std::function<void()>& beforeDirectory) {
  const int32_t t = connectType & 0x1c;
  const bool own = (t & kConnectOwn) != 0, windows = (t & kConnectWindows) != 0;
  if (rule == LoginKindRule::AllowedWindows && own && windows) {
    if (LoginConnectionWin::gbIsAllowedUser(vault, user, beforeDirectory))
      return std::make_unique<LoginConnectionWin>();
    return std::make_unique<LoginConnectionVelloran>();
  }
  if (rule == LoginKindRule::WindowsFirst && own && windows) return std::make_unique<LoginConnectionWin>();
  if (own) return std::make_unique<LoginConnectionVelloran>();
  if (windows) return std::make_unique<LoginConnectionWin>();
  if ((t & kConnectLdap) != 0) return std::make_unique<LoginConnectionLDAP>();
  return std::make_unique<LoginConnection>();
}

std::unique_ptr<LoginConnection> loginKindOfUserType(int32_t userType) {
  switch (userType) {
    case kUserTypeOwn:
      return std::make_unique<LoginConnectionVelloran>();
    case kUserTypeWindows:
      return std::make_unique<LoginConnectionWin>();
    case kUserTypeLdap:
      return std::make_unique<LoginConnectionLDAP>();
    default:
      return nullptr;
  }
}

std::unique_ptr<LoginConnection> ownUsersKind() { return std::make_unique<LoginConnectionVelloran>(); }

bool isAdminName(const std::string& name) { return plat::asciiLower(name) == "admin"; }

bool callerLogsIn(const LoginConnection& base, int32_t connectType, const std::string& vault) {
  const std::string user = base.mrGetLoginStruct().mzGetUserName();
  if (user.empty()) return false;
  std::unique_ptr<LoginConnection> kind =
      isAdminName(user) ? ownUsersKind() : gpoChooseLoginKind(connectType, LoginKindRule::AllowedWindows, vault, user);
  if (!kind->isUserStore()) return false;
  kind->mvCopyFrom(base);
  bool passed = false;
  try {
    kind->mvAuthSimple();
    passed = kind->mrGetLoginStruct().mhGetResult() >= 0;
  } catch (const plat::ComError&) {
    passed = false;
  }
  kind->mvThrottleLogin();
  return passed;
}

int32_t userTypeOf(const LoginConnection& base, int32_t connectType, const std::string& vault, const std::string& text,
                   const std::function<void()>& beforeDirectory) {
  auto ownUser = [&] { return gbVelloranUserExists(vault, text); };
  const int32_t t = connectType & 0x1c;
  if (isAdminName(text)) return ownUser() ? kUserTypeOwn : kUserTypeNone;
  if ((t & kConnectOwn) && (t & kConnectWindows))
    return LoginConnectionWin::gbIsAllowedUser(vault, text, beforeDirectory) ? kUserTypeWindows : kUserTypeOwn;
  if (t & kConnectOwn) return ownUser() ? kUserTypeOwn : kUserTypeNone;
  if (t & kConnectWindows)
    return LoginConnectionWin::gbIsAllowedUser(vault, text, beforeDirectory) ? kUserTypeWindows : kUserTypeNone;
  if (t & kConnectLdap) {
    // Every name of the set must be a directory user.
    std::set<std::string, plat::CaselessLess> names;
    for (const std::string& name : plat::splitLines(text))
      if (!name.empty()) names.insert(name);
    LoginConnectionLDAP ldap;
    ldap.mvCopyFrom(base);
    beforeDirectory();
    std::vector<std::string> missing(names.begin(), names.end());
    ldap.mvUsersExist(missing);
    return missing.empty() ? kUserTypeLdap : kUserTypeNone;
  }
  return kUserTypeNone;
}
