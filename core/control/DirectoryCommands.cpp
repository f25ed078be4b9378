// The directory commands of the control connection.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "CWinSocketException.h"
#include "ControlArguments.h"
#include "ControlCommandTable.h"
#include "FrameHelpers.h"
#include "Operations.h"
#include "OwnUsers.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "SqlCredentials.h"
#include "VaultDatabaseSetup.h"
#include "VaultName.h"
#include "base/ServerSignals.h"
#include "base/StrFile.h"
#include "base/UserInterface.h"
#include "checks/CheckJobs.h"
#include "control/ArchiveMove.h"
#include "control/NamesNotKnown.h"
#include "control/SCConnection.h"
#include "control/VaultRemoval.h"
#include "platform/Boundary.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/FolderTree.h"
#include "platform/RegKey.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "replication/Replicator.h"
#include "replication/ReplicatorSet.h"
#include "schedule/DirectorySyncService.h"
#include "schedule/ScheduledServices.h"
#include "schedule/ServiceScheduler.h"
#include "vaultdb/ArchiveHold.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultDbInfo.h"
#include "works/WorkRegistry.h"

namespace {

UserInterface* ui() { return gpoGetUserInterface(); }

// A COM failure of a handler that logs it before answering with its code.
HRESULT logged(const plat::ComError& e, const char* handler) {
  ui()->mvLogError(e.Error(), e.Description(), std::string("SCConnection::") + handler, kCatServerControl);
  return e.Error();
}

}  // namespace

HRESULT SCConnection::mhGetNonExistingGroups(Blob& args, Blob& reply) {
  const auto [kind, text, namesText] = controlargs::gDecode<controlargs::NamesNotKnown>(args);
  std::set<std::string, plat::CaselessLess> names;
  size_t start = 0;
  while (start <= namesText.size()) {
    size_t end = namesText.find('\n', start);
    if (end == std::string::npos) end = namesText.size();
    if (end > start) names.insert(namesText.substr(start, end - start));
    start = end + 1;
  }
  try {
    std::set<std::string> remaining(names.begin(), names.end());
    gvGetGroupsOrUsersNotExist(remaining, text, kind == 0);
    std::string answer;
    for (const std::string& name : names)
      if (remaining.count(name)) answer += name + "\n";
    reply << asBstr(answer);
  } catch (const plat::ComError& e) {
    return logged(e, "mhGetNonExistingGroups");
  }
  return S_OK;
}
