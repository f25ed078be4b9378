// The kill campaign's child: runs a vault's cold-storage schema the way the server's
// cold-storage service runs it (its host, the vault's database session, the storage
// module's archives), in a process of its own that the campaign kills. The state root
// comes from CORVANE_ROOT.
//
//   cold_storage_child VAULT SCHEMA RUNS KILL_AT
//
// runs the schema RUNS times; when KILL_AT > 0 the process kills itself with SIGKILL
// at the KILL_AT-th step of a version's copy over all runs (the plug-in's named step
// hook: written, checked, named, recorded, removed). Exit status 0 when the runs ended.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ColdStorage.h"
#include "platform/Com.h"
#include "services/ColdStorageService.h"

namespace {

long gSteps = 0;
long gKillAt = 0;

void killAtStep(const char*) {
  if (++gSteps == gKillAt) std::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: cold_storage_child VAULT SCHEMA RUNS KILL_AT\n");
    return 2;
  }
  const std::string vault = argv[1];
  const int schema = std::atoi(argv[2]), runs = std::atoi(argv[3]);
  gKillAt = std::atol(argv[4]);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ColdStorage::gCopyStepHook = killAtStep;
  for (int i = 0; i < runs; ++i) gvRunColdStorageSchema(vault, schema);
  std::printf("%d runs, %ld steps\n", runs, gSteps);
  std::fflush(nullptr);
  // The server library's threads and sessions are not wound down: the process ends here.
  std::_Exit(0);
}
