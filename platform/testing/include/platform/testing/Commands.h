// Test support: running a shell command or a short Python program and reading what it
// printed.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

namespace plat::testing {

// The text quoted for the shell (single quotes; embedded ones escaped).
inline std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Hexadecimal digits of `bytes` random bytes from the system's random source: a
// password that is safe in the shell, in LDIF and in configuration files.
inline std::string randomHex(size_t bytes = 12) {
  std::string raw(bytes, '\0');
  if (FILE* f = ::fopen("/dev/urandom", "rb")) {
    if (::fread(raw.data(), 1, raw.size(), f) != raw.size() && !raw.empty()) raw[0] ^= 0x5a;
    ::fclose(f);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Runs a shell command and returns its exit status (-1 when it did not exit normally).
// With `output`, what it printed (standard output and error) is caught there; without,
// it goes to the test's own output.
inline int run(const std::string& command, std::string* output = nullptr) {
  int status;
  if (!output) {
    status = std::system(command.c_str());
  } else {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    status = ::pclose(p);
    *output = text;
  }
  return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

// Runs the command and returns its standard output (standard error goes to the test's).
inline std::string outputOf(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

// Runs a Python program with python3 and returns its standard output.
inline std::string pythonOutput(const std::string& code) { return outputOf("python3 -c " + shellQuoted(code)); }

// The first of the candidate paths that exists (a server program's places across
// distributions); empty when none does.
inline std::string firstExistingPath(std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates)
    if (std::filesystem::exists(candidate)) return candidate;
  return {};
}

// The shell prefix that runs a command as the unprivileged account nobody (65534, no
// other groups) when this process is the superuser, who would pass every permission
// check a test means to meet; empty when it is not (the command runs as this account,
// already unprivileged); none when the superuser has no setpriv to switch with.
inline std::optional<std::string> unprivilegedPrefix() {
  if (::geteuid() != 0) return std::string();
  const std::string setpriv = firstExistingPath({"/usr/bin/setpriv", "/bin/setpriv"});
  if (setpriv.empty()) return std::nullopt;
  return setpriv + " --reuid=65534 --regid=65534 --clear-groups ";
}

}  // namespace plat::testing
