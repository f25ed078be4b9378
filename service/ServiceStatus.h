// What `cvstatus` reports of the server on a state root, read without a log-in and
// without asking the server anything it would have to check: whether the service runs
// (the pid file and its lock: the lock, not the file, says so), the port it listens on
// (the server key's ServerPort, 3030 when none), the vaults and their databases (the
// vault registry, through the vault control object), and, while it runs, how many
// clients it serves now (its client-count socket, "GET\n" -> "<count>\n").
//
// It changes nothing: a state root without a registry is reported as having no settings
// and is not made. Secrets stay where they are: a vault's SQL password is read by the vault control
// object and wiped unread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SettingsCatalogue.h"

struct ServiceStatus {
  struct Vault {
    std::string name;
    std::string backend;   // "SQLite" or "PostgreSQL"
    std::string database;  // the SQLite file's path, or "<name> on <server>"
    std::string problem;   // empty, or why the database cannot be used
  };
  std::string root;
  // Why this account cannot look into the state root (its folder may not be entered:
  // the service account's root, 0750, seen from an administrator's own account); empty
  // when it can. Then nothing else is known, whether the server runs included.
  std::string rootProblem;
  bool settings = false;  // the server key exists
  pid_t pid = 0;          // 0: not running
  uint32_t port = settings::kServerPort.defaultValue;
  std::vector<Vault> vaults;
  std::string vaultsProblem;  // why the vaults could not be listed
  int64_t clients = -1;       // -1: not known
  std::string clientsProblem;
  // Renames of replicated vaults waiting in the reflector's stores for a database-server
  // connection to take them, by vault (filled by the caller, which reads the stores:
  // see core/replication/ReplicationReflector.h); not shown while `renamesKnown` is false
  // and `renamesProblem` is empty.
  bool renamesKnown = false;
  std::vector<std::pair<std::string, size_t>> waitingRenames;
  std::string renamesProblem;
};

// Exit status of the status command: 0 running, 3 not running (as pg_ctl status),
// 4 no server settings on the state root, or a state root this account cannot read
// (the status is unknown).
constexpr int kStatusRunning = 0;
constexpr int kStatusNotRunning = 3;
constexpr int kStatusNoSettings = 4;

// Gathers the status of the state root `root` (which becomes the process's state root
// when it holds a registry). The socket is asked with the time-out (milliseconds) for its
// answer.
ServiceStatus gatherServiceStatus(const std::string& root, int socketTimeoutMs = 5000);
// The state root that `--root` names (empty: none given), else the rule of
// platform/StateRoot.h, without making it.
std::string statusRootOf(const std::string& given);

// The report: one fact a line, vaults indented below their count.
std::string formatServiceStatus(const ServiceStatus& status);
int serviceStatusExit(const ServiceStatus& status);

// One answer line of the client-count socket: decimal digits (at most 10) and a line
// feed, nothing else; false for anything else.
bool parseClientCountLine(std::string_view line, int64_t& count);
