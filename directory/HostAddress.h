// Host name to dotted IPv4 text, for the settings checks that want to know whether a
// server name the administrator typed can be found.
#pragma once

#include <string>

// Error codes of a failed resolution, in the Windows Sockets numbering that callers test:
// WSAHOST_NOT_FOUND (11001) no such name, WSATRY_AGAIN (11002) no answer from the name
// service (for now), WSANO_RECOVERY (11003) a failure of the name service, WSANO_DATA
// (11004) the name is valid but has no IPv4 address (an IPv6 literal such as "::1" is one),
// WSAETIMEDOUT (10060) no answer within the time bound.
inline constexpr unsigned kResolveTimeoutMs = 10000;

// Turns a host name or a dotted IPv4 address (short forms such as "10.1" included) into
// the dotted IPv4 text of the host's first address. True on success, with `result`
// replaced; false otherwise, with `result` left as it was and the error code in `error`
// (when given; it is cleared first). A missing name or result place returns false and
// touches nothing. A name lookup waits at most `timeoutMs`.
bool gbResolveHostAddress(const char* hostName, std::string* result, int* error = nullptr,
                          unsigned timeoutMs = kResolveTimeoutMs);

// The error code above for a getaddrinfo result (EAI_*); 0 for 0.
int gnResolveErrorOfGai(int gaiResult);
