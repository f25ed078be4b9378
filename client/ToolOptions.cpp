/*
 * Builds the option table whose callbacks write straight into the caller's ClientOptions through a
 * captured reference. Numeric values go through parseNumber, which leaves its target untouched on
 * bad input; the callback then sets the problem text and returns false. The switches take no value
 * and just set their field.
 */
#include "ToolOptions.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace cvclient {

namespace {

// A whole number within [min, max] (decimal, or hexadecimal after 0x).
bool parseNumber(const std::string& v, long min, long max, int& out) {
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so an older error
  // would otherwise refuse a good number.
  errno = 0;
  const long x = std::strtol(v.c_str(), &end, 0);
  // The test of *end refuses trailing text such as "80x". Empty input needs its own test, because
  // strtol returns 0 for it with end already at the terminator.
  if (v.empty() || *end != 0 || errno != 0 || x < min || x > max) return false;
  out = static_cast<int>(x);
  return true;
}

}  // namespace

std::vector<plat::CommandOption> gaConnectionOptions(ClientOptions& o) {
  return {
      {"host", 0, true,
       [&o](const std::string& v, std::string&) {
         o.host = v;
         return true;
       },
       "HOST", "the server's name or address (default 127.0.0.1)"},
      {"port", 'p', true,
       [&o](const std::string& v, std::string& problem) {
         if (parseNumber(v, 1, 65535, o.port)) return true;
         problem = "--port needs a port number";
         return false;
       },
       "PORT", "the server's port (required)"},
      {"timeout", 0, true,
       [&o](const std::string& v, std::string& problem) {
         if (parseNumber(v, 1, 86400, o.timeoutSeconds)) return true;
         problem = "--timeout needs seconds (1-86400)";
         return false;
       },
       "SECONDS", "how long to wait for the server at each step"},
      {"old-crypt", 0, false,
       [&o](const std::string&, std::string&) {
         o.useOldCrypt = true;
         return true;
       },
       nullptr, "the old key exchange (the server's UseOldCrypt 1)"},
      {"aes128", 0, false,
       [&o](const std::string&, std::string&) {
         o.aesKeyBits = 128;
         return true;
       },
       nullptr, "128-bit AES keys (the server's UseAES128 1)"},
  };
}

}  // namespace cvclient
