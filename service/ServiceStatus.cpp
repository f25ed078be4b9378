/*
 * Collects what can be learned about a server from its state root and turns it into a text report
 * and an exit status. gatherServiceStatus fills one ServiceStatus in a fixed order: the root and
 * its registry file, the server key, the locked pid, then the vaults and the client count, whose
 * helpers write into the same struct. A step that fails leaves the default value, and for root,
 * vaults and clients also a reason in the matching problem string. formatServiceStatus and
 * serviceStatusExit only read the struct, so a caller can add the waiting renames in between.
 */
#include "ServiceStatus.h"
#include "SettingsCatalogue.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ClientCountServer.h"
#include "IZLControl.h"
#include "RegistryKeys.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/ServiceControl.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"

namespace {

std::string codeText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  std::string message;
  return plat::systemMessage(hr, message) ? std::string(text) + ": " + message : std::string(text);
}

// Splits at line feeds and drops empty pieces: "a\n\nb\n" gives "a" and "b". A last line without a
// line feed still counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void readVaults(ServiceStatus& status) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    status.vaultsProblem = "COM: " + codeText(hr);
    return;
  }
  {
    // This block ends before CoUninitialize so that the control object is released while COM is
    // still initialised.
    plat::ComPtr<IZLControl> control;
    hr = CoCreateInstance(CLSID_ZLControl, control);
    std::string text;
    if (SUCCEEDED(hr)) hr = control->GetVaults(text);
    if (FAILED(hr)) {
      status.vaultsProblem = "the vault control object: " + codeText(hr);
    } else {
      for (const std::string& name : lines(text)) {
        ServiceStatus::Vault vault;
        vault.name = name;
        std::string server, database, user, password, settings;
        hr = control->GetSqlInfo(name, server, database, user, password);
        // Wiped before hr is looked at, so the password is cleared on the failure path too.
        plat::wipeSecret(password);
        if (FAILED(hr)) {
          // A failure here marks this vault alone and the loop goes on. The backend stays empty,
          // which makes the report print just the name and the problem.
          vault.problem = "no database connection data (" + codeText(hr) + ")";
        } else if (server.empty() || plat::asciiIEquals(server, "(local)")) {
          vault.backend = "SQLite";
          if (SUCCEEDED(control->GetKeshdbFilePath(name, settings)) && settings.find('/') != std::string::npos) {
            // The database lies in the folder of the settings file: "/srv/v/a.cfg" with database
            // "main.db" gives "/srv/v/main.db". The "+ 1" keeps the slash.
            vault.database = settings.substr(0, settings.rfind('/') + 1) + database;
            if (::access(vault.database.c_str(), F_OK) != 0) vault.problem = "the database file is missing";
          } else {
            vault.database = database;
            vault.problem = "no settings file";
          }
        } else {
          // No connection is opened to the database server here, so an empty problem does not mean
          // that it can be reached.
          vault.backend = "PostgreSQL";
          vault.database = database + " on " + server;
        }
        status.vaults.push_back(std::move(vault));
      }
    }
  }
  CoUninitialize();
}

void askClients(ServiceStatus& status, int timeoutMs) {
  const std::string path = ClientCountServer::DefaultPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // ">=" keeps one byte for the terminating zero, which the zero-initialised addr already holds
  // after the copied path.
  if (path.size() >= sizeof addr.sun_path) {
    status.clientsProblem = "the socket path is too long";
    return;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    status.clientsProblem = std::strerror(errno);
    return;
  }
  std::string answer;
  // MSG_NOSIGNAL turns a peer that has already closed into an error from send; without it SIGPIPE
  // would end the process before anything is reported.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    status.clientsProblem = path + ": " + std::strerror(errno);
  } else if (::send(fd, "GET\n", 4, MSG_NOSIGNAL) != 4) {
    status.clientsProblem = path + ": " + std::strerror(errno);
  } else {
    char buffer[32];
    // The answer may come in pieces, so reading goes on until a line feed. The size bound stops a
    // peer that never sends one; whatever was gathered is then judged by parseClientCountLine.
    while (answer.find('\n') == std::string::npos && answer.size() < sizeof buffer) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) != 1) {
        status.clientsProblem = "no answer from " + path;
        break;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero means that the peer closed the connection before finishing its line, which is
      // reported like a failed read.
      if (n <= 0) {
        status.clientsProblem = "no answer from " + path;
        break;
      }
      answer.append(buffer, static_cast<size_t>(n));
    }
    // Parsed only when no earlier step failed, so the first reason is kept. A refused line leaves
    // clients at -1.
    if (status.clientsProblem.empty() && !parseClientCountLine(answer, status.clients))
      status.clientsProblem = "an answer that is not a count from " + path;
  }
  ::close(fd);
}

}  // namespace

std::string statusRootOf(const std::string& given) {
  if (!given.empty()) return given;
  return plat::chooseStateRoot().path;
}

bool parseClientCountLine(std::string_view line, int64_t& count) {
  // Two to eleven characters are one to ten digits and the line feed. Ten digits reach at most
  // 9999999999, so the sum below cannot overflow an int64_t.
  if (line.size() < 2 || line.size() > 11 || line.back() != '\n') return false;
  int64_t value = 0;
  // Stops before the line feed. For "42\n" value goes 0, 4, 42. Signs, blanks and a carriage
  // return are refused as non-digits.
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    value = value * 10 + (line[i] - '0');
  }
  // Assigned only after the whole line has passed, so the caller's count is unchanged on a false
  // return.
  count = value;
  return true;
}

ServiceStatus gatherServiceStatus(const std::string& root, int socketTimeoutMs) {
  ServiceStatus status;
  // Trailing slashes go, but a lone "/" stays: "/srv/x//" becomes "/srv/x".
  status.root = root;
  while (status.root.size() > 1 && status.root.back() == '/') status.root.pop_back();
  // A state root without a registry is not made one by looking at it (the platform makes
  // the state root's folder when it is first asked for it).
  if (::access((status.root + "/registry.db").c_str(), F_OK) != 0) {
    // Only a registry that is not there means no settings; a folder this account may
    // not enter says nothing of the server.
    if (errno != ENOENT) status.rootProblem = std::strerror(errno);
    return status;
  }
  // Must come before the registry, pid file and socket path are used below, since these are looked
  // up under the process's state root.
  plat::setStateRoot(status.root);
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    status.settings = true;
    DWORD value = 0;
    // A value that cannot be read leaves the default port in place, and settings stays true
    // because the key itself was opened.
    if (settings::glReadDword(key, settings::kServerPort, value) == ERROR_SUCCESS) status.port = value;
    RegCloseKey(key);
  }
  // Looked up even when there is no server key, so a running process is still reported and decides
  // the exit status.
  status.pid = plat::lockedPid(plat::servicePidFilePath("CorvaneService"));
  if (status.settings) readVaults(status);
  if (status.pid > 0) askClients(status, socketTimeoutMs);
  return status;
}

// A running process wins over missing settings. An unreadable root leaves pid at 0 and settings at
// false, so it ends as kStatusNoSettings.
int serviceStatusExit(const ServiceStatus& status) {
  if (status.pid > 0) return kStatusRunning;
  return status.settings ? kStatusNotRunning : kStatusNoSettings;
}

std::string formatServiceStatus(const ServiceStatus& status) {
  std::ostringstream out;
  if (!status.rootProblem.empty()) {
    out << "server: unknown (this account cannot read the state root: " << status.rootProblem
        << "; run cvstatus as the service's account or as root)\n";
    out << "state root: " << status.root << "\n";
    return out.str();
  }
  out << "server: ";
  if (status.pid > 0)
    out << "running (process " << status.pid << ")\n";
  else
    out << "not running\n";
  out << "state root: " << status.root << "\n";
  // Port, clients, vaults and renames are left out here, even if a process is running.
  if (!status.settings) {
    out << "settings: none (no server key in this state root's registry)\n";
    return out.str();
  }
  out << "port: " << status.port << (status.pid > 0 ? "\n" : " (when it runs)\n");
  if (status.pid > 0) {
    if (status.clients >= 0)
      out << "connected clients: " << status.clients << "\n";
    else
      out << "connected clients: unknown (" << status.clientsProblem << ")\n";
  }
  if (!status.vaultsProblem.empty()) {
    // The report ends here, so the renames are not shown either when the vaults cannot be listed.
    out << "vaults: cannot be listed (" << status.vaultsProblem << ")\n";
    return out.str();
  }
  out << "vaults: " << status.vaults.size() << "\n";
  for (const ServiceStatus::Vault& v : status.vaults) {
    // A full line reads "  sales", a tab, "SQLite /srv/v/main.db", a tab, "(the database file is
    // missing)".
    out << "  " << v.name;
    if (!v.backend.empty()) out << "\t" << v.backend << " " << v.database;
    if (!v.problem.empty()) out << "\t(" << v.problem << ")";
    out << "\n";
  }
  if (!status.renamesProblem.empty()) {
    out << "renames waiting for a database-server connection: unknown (" << status.renamesProblem << ")\n";
  } else if (status.renamesKnown) {
    // The total comes before the per-vault lines, so the map is walked twice: counts of 2 and 3
    // print 5 first.
    size_t total = 0;
    for (const auto& [vault, count] : status.waitingRenames) total += count;
    out << "renames waiting for a database-server connection: " << total << "\n";
    for (const auto& [vault, count] : status.waitingRenames)
      out << "  " << (vault.empty() ? std::string("(records that are not renames)") : vault) << "\t" << count << "\n";
  }
  return out.str();
}
