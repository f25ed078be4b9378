// The vaults part of the vault-control object (zlcontrol::Vaults; CZLControl forwards
// to it): the
// Computers tree of folders, vault installation and removal, the vault and archive
// folders on disk, archive moves, upgrades and the server's state. Like the object it
// keeps nothing between calls. The methods that IZLControl's contract marks "lock" take
// zlcontrol::lockOfAllVaults. It reads vault properties through the settings part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "IZLControl.h"
#include "ZLControlCommon.h"
#include "platform/Com.h"

namespace zlcontrol {

class Settings;

class Vaults {
 public:
  explicit Vaults(Settings& settings) : settings_(settings) {}

  HRESULT InstallVault(const std::string& bsVaultName, const std::string& bsValueNames, const std::string& bsValues);
  // The removal marks the vault's key first (settings::kRemovePending: from then on its
  // folders are no other vault's protected data, and the server does not serve it),
  // deletes its sixteen archive folders, and deletes its key and its folder's entry last,
  // so that a stop or a kill in between leaves a key that names every folder left, which
  // the server's next start removes to its end. The vault folder, its settings file and
  // its database stay (an install into the folder sets that database aside,
  // VaultDatabaseSetup.h). S_OK; S_FALSE when a folder could not be deleted (or is not
  // this computer's, or holds protected data), its key deleted all the same.
  HRESULT RemoveVault(const std::string& bsVaultName);
  HRESULT DoesVaultExist(const std::string& bsVaultName);
  HRESULT GetVaults(std::string& pbsVaults);
  HRESULT CreateFolder(const std::string& bsFolder);
  HRESULT RemoveFolder(const std::string& bsFolder);
  HRESULT GetSubFolders(const std::string& bsParentFolder, std::string& pbsSubFolders);
  HRESULT GetVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults);
  HRESULT GetOldVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults);
  HRESULT GetFolderPath(const std::string& bsFolder, std::string& pbsFolderPath);
  HRESULT GetVaultFolder(const std::string& bsVaultName, std::string& pbsVaultFolder);
  HRESULT GetKeshdbFilePath(const std::string& bsVaultName, std::string& pbsKeshdbFilePath);
  HRESULT GetArchivePaths(const std::string& bsVaultName, std::string& pbsPaths);
  HRESULT MoveArchive(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest);
  HRESULT MoveArchiveHeldByServer(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest);
  HRESULT FinishInterruptedMoves(std::string& pbsReport);
  HRESULT UpgradeVault(const std::string& bsVaultName);
  HRESULT UpgradeVaultEx(const std::string& oVaultName, IProgressCallback* poCallback);
  HRESULT IsServerStarted();

 private:
  // Whether the folder's key of the Computers tree, or a key below it reached through
  // the Folders lists, lists a vault. A key that cannot be opened lists none; a list
  // that cannot be read, or a tree deeper than the walk goes, counts as listing one.
  bool mbFolderHasVaults(const std::string& folderText, int depth = 0);
  // Adds (vault -> folder text) for every vault listed in the folder and the folders
  // below it, keeping the first folder found for a name. The first failing listing is
  // the result.
  HRESULT mhCollectVaultFolders(std::map<std::string, std::string>& folders, const std::string& folderText,
                                int depth = 0);
  // Copies the folder tree `source` into `target` and checks that the copy holds every
  // folder and file of the source with its size; true only then. `sameFolder` tells
  // that both name one folder (nothing is copied, and the result is true).
  static bool mbCopyFolderTree(const std::string& source, const std::string& target, bool& sameFolder);
  // Deletes `relative` below `base` with everything in it, never following a symbolic
  // link; `success` is cleared when something could not be deleted.
  static void mvDeleteFolderTree(const std::string& base, const std::string& relative, bool& success);

  // MoveArchive's steps; `serverHoldsVault`: the caller is the server that holds the
  // vault's archive folders alone (IZLArchiveMover), so a running server is no reason to
  // refuse.
  HRESULT mhMoveArchive(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest, bool serverHoldsVault);

  Settings& settings_;
};

// Fault injection for tests of the archive move: the hook is called at named points of
// a move ("recorded": its record written, nothing copied; "copied": the copy whole and
// checked, the table naming the old folder; "switched": the table naming the new
// folder, the old one whole). A test ends the process there (SIGKILL) to leave what a
// kill leaves. Null (the default) calls nothing. Process-wide.
using ArchiveMoveHook = void (*)(const char* point);
void setArchiveMoveHook(ArchiveMoveHook hook);

// What the record of an archive move under way holds (a file in the state root's
// plat::kStateArchiveMovesFolder): the vault, the folder's number, the archive table's
// text of the old folder, the text the table gets (the new folder), and whether the new
// folder existed before the copy (then a partial copy is not deleted: it is not known
// what was there). The text: the tag line, then one line each, each ending in a line
// feed.
struct ArchiveMoveFacts {
  std::string vault;
  int folder = 0;
  std::string source;
  std::string destination;
  bool destinationExisted = false;
};
inline constexpr const char* kArchiveMoveRecordTag = "corvane-archive-move 1";
inline constexpr size_t kMaxArchiveMoveRecordBytes = 64 * 1024;
// The record's text; empty when a field is empty or holds a line feed or a NUL.
std::string archiveMoveRecordText(const ArchiveMoveFacts& facts);
// Reads a record: false for anything but the tag, a valid vault name, a folder 0 to 15
// (in decimal, as written), two non-empty UTF-8 texts without NUL and a 0 or 1, each on
// its line, at most
// kMaxArchiveMoveRecordBytes in all.
bool parseArchiveMoveRecord(std::string_view text, ArchiveMoveFacts& facts);

}  // namespace zlcontrol
