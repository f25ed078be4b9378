// The replication commands of the control connection (ReplicationCommands.h).
#include "control/ReplicationCommands.h"

#include "ControlArguments.h"
#include "OwnUsers.h"
#include "VaultName.h"
#include "base/ServerSignals.h"
#include "base/StrFile.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "replication/Replicator.h"
#include "replication/ReplicatorSet.h"
#include "vaultdb/ArchiveHold.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/VaultDbInfo.h"

namespace {

std::string readText(Blob& args) { return gzNextControlText(args); }

ArchiveHold holdUsersFileFolder(const std::string& vault, const char* command) {
  // The users file lies in archive folder 0: a move of that folder copies it, checks the
  // copy and deletes the old folder, so a write in between would be lost. The write
  // waits for a move that runs; a move that comes later waits for the write.
  if (!gbIsValidVaultName(vault)) return ArchiveHold();
  const int kUsersFileFolder = giArchiveRootOf(0, kArchiveTypeUsersFile);
  ArchiveHold held = ArchiveHold::gTakeIfFree(vault, kUsersFileFolder);
  if (held.holds()) return held;
  gpoGetUserInterface()->mvLogInformation(std::string("Control command ") + command + " for vault '" + vault +
                                              "' waits for the move of the vault's archive folder 0, which holds "
                                              "its users file, to end.",
                                          "SCConnection::holdUsersFileFolder", 0, kCatServerControl, 0);
  return ArchiveHold(vault, kUsersFileFolder);
}

}  // namespace

HRESULT ReplicationCommands::ghSetupReplicatedUsers(ControlConversation& c, int32_t, Blob& args, Blob&) {
  const std::string vault = readText(args);
  HRESULT hr = S_OK;
  {
    const ArchiveHold folder = holdUsersFileFolder(vault, "SetupReplicatedUsers (142)");
    // A replicated vault keeps the users file's generations in step with the vault
    // database, which names the latest; a setup that would copy nothing would still write
    // one more generation here that no other server hears of. Once the vault has its own
    // lists they are left as they are, and changes reach the others by publication.
    if (gbReplicateVault(vault) && gbVaultHasOwnUsers(vault)) {
      gpoGetUserInterface()->mvLogInformation("The replicated vault '" + vault +
                                                  "' has its own user lists already; they were kept and no users "
                                                  "file was written.",
                                              "SCConnection::mhSetupReplicatedUsers", 0, kCatReplication, 0);
      return S_OK;
    }
    hr = c.mrControl().SetupReplicatedUsers(vault);
  }
  // The generation just written is the replicated vault's first users file: it is
  // published before the answer (the sync takes archive folder 0 itself), not left to
  // the server's next sync (its start, a settings-changed notice, update-users), which
  // may have run already; the vault's other servers find it from the answer on. A
  // publication that fails leaves the set-up as it is and says so in the log: the next
  // sync publishes the file.
  if (hr >= 0 && gbReplicateVault(vault)) {
    try {
      if (std::shared_ptr<Replicator> replicator = ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vault, false))
        replicator->mvReplicateUserFile();
    } catch (const plat::ComError& e) {
      gpoGetUserInterface()->mvLogWarning(e.Error(),
                                          "The users file set up for vault '" + vault +
                                              "' could not be published now; the server's next sync publishes it. " +
                                              e.Description(),
                                          "SCConnection::mhSetupReplicatedUsers", kCatReplication);
    }
  }
  return hr;
}

HRESULT ReplicationCommands::ghRemoveReplicatedUsers(ControlConversation& c, int32_t, Blob& args, Blob&) {
  const auto a = controlargs::gDecode<controlargs::RemoveReplicatedUsers>(args);
  const ArchiveHold folder = holdUsersFileFolder(a.vault, "RemoveReplicatedUsers (143)");
  return c.mrControl().RemoveReplicatedUsers(a.vault, static_cast<int32_t>(a.useDefault));
}

HRESULT ReplicationCommands::ghUpdateReplicatedUsers(ControlConversation& c, int32_t, Blob& args, Blob& reply) {
  std::string vault = readText(args);
  const bool askedForCause = args.miGetRemaining() > 0 && readText(args) == controlargs::kAskForCause;
  try {
    if (std::shared_ptr<Replicator> replicator = ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vault, false))
      replicator->mvReplicateUserFile();
  } catch (const plat::ComError& e) {
    // The cause (which server did not deliver the file, and how) goes to the event log
    // and, when the client asked for it, with the answer: the administrator asked this
    // server, and the server that failed is another.
    const std::string cause = "The users file of vault '" + vault +
                              "' could not be taken from the vault's other servers" +
                              (e.Description().empty() ? std::string(".") : ": " + e.Description());
    gpoGetUserInterface()->mvLogError(e.Error(), cause, "SCConnection::mhUpdateReplicatedUsers", kCatReplication);
    if (askedForCause) {
      c.mvReplyOnFailure();
      reply << asBstr(cause);
    }
    return e.Error();
  }
  return S_OK;
}

HRESULT ReplicationCommands::ghReloadReplicationSchedules(ControlConversation& c, int32_t, Blob& args, Blob&) {
  std::string vault = readText(args);
  try {
    std::shared_ptr<Replicator> replicator = ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vault, false);
    if (!replicator) {
      // A vault that is not replicated has nothing to read again; one that does not
      // exist is said to be absent.
      return c.mrControl().DoesVaultExist(vault) == S_OK ? S_OK : E_ZLC_VAULT_DOESNT_EXIST;
    }
    replicator->mvLoadSchedules();
    replicator->mvRefreshServers();
    // The replication thread may wait without end (no schedule before): it looks for
    // the next run again.
    if (plat::Event* wake = serverSignals().replicationWakeEvent()) wake->set();
  } catch (const plat::ComError& e) {
    return e.Error();
  }
  return S_OK;
}

HRESULT ReplicationCommands::ghTestReplication(ControlConversation&, int32_t, Blob& args, Blob& reply) {
  const auto [sourceServer, vault] = controlargs::gDecode<controlargs::TestReplication>(args);
  HRESULT test;
  std::string text;
  try {
    std::shared_ptr<Replicator> replicator = ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vault, false);
    if (!replicator) {
      test = E_ZLC_COULD_NOT_REPLICATE;
      text = gpzTranslate(1, "The target server hasn't got replication activated.");
    } else {
      test = replicator->mhTestDownload(sourceServer);
    }
  } catch (const plat::ComError& e) {
    // A test that could not be made says why (replication not available, a vault
    // database out of reach) rather than blaming the source server.
    test = e.Error();
    text = e.Description();
  }
  if (text.empty())
    text = test >= 0 ? gpzTranslate(0, "Test successful!")
                     : gpzTranslate(2, "The target server cannot download from the source server!");
  reply << static_cast<int32_t>(test) << asBstr(text);
  return S_OK;
}
