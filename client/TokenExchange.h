// The client's side of a token exchange with the server, after the server's int32 8:
// the package offer (the first offered package equal to `package`, letter case aside,
// is accepted), the server's principal when it names one, then the token steps with
// the caller's own Kerberos credentials ($KRB5CCNAME), and an empty list of group
// identifiers once the server's context is done. Failures of the connection are
// thrown as the socket's exceptions; a package that is not offered or data that do not
// fit throw std::runtime_error.
#pragma once

#include <string>

#include "CWinSocket.h"

namespace cvclient {

struct TokenExchangeOutcome {
  bool complete = false;  // the server completed its side
  std::string acceptedPackage;
  std::string serviceName;  // the principal the server named (empty: none)
  std::string error;        // why this side failed, when it did
};

TokenExchangeOutcome gRunTokenExchange(CWinSocket& cipher, const std::string& package, bool expectServiceName,
                                       int timeoutSeconds);

}  // namespace cvclient
