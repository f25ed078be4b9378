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
//
//   cold_storage_child restore VAULT FILE VERSION KILL_STEP
//
// restores the version of the document from cold storage as a client's read does (the
// server's CSRestorer) and kills itself with SIGKILL at the restore's step KILL_STEP
// (checked, restored, cleared, deleted). Exit status 0 when the restore ended.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CHeader.h"
#include "ColdStorage.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "schedule/CSRestorer.h"
#include "schedule/ColdStorageService.h"
#include "vaultdb/ArchivePath.h"

namespace {

long gSteps = 0;
long gKillAt = 0;

void killAtStep(const char*) {
  if (++gSteps == gKillAt) std::raise(SIGKILL);
}

std::string gKillStep;

void killAtNamedStep(const char* step) {
  if (gKillStep == step) std::raise(SIGKILL);
}

int restore(const std::string& vault, int32_t fileId, int32_t version, const std::string& killStep) {
  gKillStep = killStep;
  CSRestorer::gStepHook = killAtNamedStep;
  plat::ComPtr<IArchive> archive;
  if (FAILED(CoCreateInstance(CLSID_Archive, archive))) return 1;
  CHeader header;
  header.mvSetVault(vault);
  header.mvSetFileID(fileId);
  header.mvSetRevision(version);
  try {
    CSRestorer(archive.get(), ArchivePath().moGetLocalPath(vault, fileId, 0), vault).mvRestore(header);
  } catch (const plat::ComError& e) {
    std::fprintf(stderr, "restore failed: %s\n", e.Description().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "restore") {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const int status = restore(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    std::fflush(nullptr);
    std::_Exit(status);
  }
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: cold_storage_child VAULT SCHEMA RUNS KILL_AT\n"
                 "       cold_storage_child restore VAULT FILE VERSION KILL_STEP\n");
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
