// cvstatus: whether the Corvane server runs on a state root and what it serves, for
// administrators, as `pg_ctl status` does for a database cluster. No log-in and no
// password: it reads the state root (the pid file and its lock, the registry) and asks
// the running service its client count over its local socket. See ServiceStatus.h.
// The renames waiting in the command stores are counted by the replication room's own
// count (core/replication/ReplicationReflector.h), which the server's warning uses.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ServiceStatus.h"
#include "platform/CommandLine.h"
#include "platform/StateRoot.h"
#include "replication/ReplicationReflector.h"

namespace {

const plat::CommandHelp kHelp{
    "cvstatus",
    "cvstatus [--root DIR]",
    "Shows whether the Corvane server runs on the state root (and its process id), the port it\n"
    "listens on, the clients connected now, the vaults with their databases, and the renames\n"
    "of replicated vaults that wait for a database-server connection, by vault. It needs no\n"
    "log-in and changes nothing; a state root that is not there is not made.",
    {},
    "Exit status: 0 running, 3 not running, 4 no server settings in the state root or a\n"
    "state root this account cannot read (the status is unknown), 2 usage error."};

}  // namespace

int main(int argc, char** argv) {
  // The state root is only named here: looking at one that is not there does not make it.
  std::string root;
  const std::vector<plat::CommandOption> known = {
      {"root", 0, true,
       [&root](const std::string& dir, std::string& problem) {
         if (dir.empty()) problem = "--root needs a folder";
         root = dir;
         return !dir.empty();
       },
       "DIR",
       "the machine state root (default: $CORVANE_ROOT, else the checkout's state/ for a program in its build*/bin, "
       "else /var/lib/corvane)"},
  };
  std::vector<std::string> operands;
  std::string problem;
  if (!plat::parseCommandLine(argc, argv, known, plat::OperandOrder::Anywhere, operands, problem, kHelp) ||
      !operands.empty()) {
    if (problem.empty()) problem = "unexpected operand " + operands.front();
    std::fprintf(stderr, "cvstatus: %s\nusage: %s\nRun cvstatus --help for the options.\n", problem.c_str(),
                 kHelp.usage);
    return 2;
  }
  ServiceStatus status = gatherServiceStatus(statusRootOf(root));
  if (status.settings) {
    // The renames that wait for a database-server connection, counted as the server's
    // warning counts them, from its command stores as they are now.
    repl::CommandReflectorSettings stores = repl::goServerReflectorSettings();
    stores.folder = status.root + "/" + plat::kStateCommandStoresFolder;
    std::vector<std::string> records;
    if (repl::gbReadWaitingReflected(stores, records, status.renamesProblem)) {
      status.renamesKnown = true;
      status.waitingRenames = repl::gvCountReflectedByVault(records);
    }
  }
  std::fputs(formatServiceStatus(status).c_str(), stdout);
  return serviceStatusExit(status);
}
