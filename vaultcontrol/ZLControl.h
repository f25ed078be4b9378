// The vault-control object: the bookkeeping of this computer's vaults (the registry
// tree below the server key, the vault and archive folders, each vault's settings file
// and users file, and its database connection data). It keeps nothing between calls:
// every method reads and writes the registry and the disk afresh.
//
// The methods marked "lock" in IZLControl's contract take the process-wide lock
// (lockOfAllVaults) for their whole run; the others do not.
//
// The methods are implemented in one file per group:
//   ZLControl.cpp          - the common helpers, ServerPort, DoesVaultExist
//   ZLControlVaults.cpp    - installation, folders, archive paths and moves, server state
//   ZLControlSettings.cpp  - the settings file, properties, SQL connection data, names
//   ZLControlUsers.cpp     - the users file and the replicated users
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "IZLControl.h"
#include "platform/Com.h"
#include "platform/Sync.h"

class CZLControl : public plat::ComObject<CZLControl, IZLControl, IZLArchiveMover> {
 public:
  HRESULT InstallVault(const std::string& bsVaultName, const std::string& bsValueNames,
                       const std::string& bsValues) override;
  HRESULT GetVaultInfo(const std::string& bsVaultName, const std::string& bsValueNames,
                       std::string& pbsValues) override;
  HRESULT RemoveVault(const std::string& bsVaultName) override;
  HRESULT CreateFolder(const std::string& bsFolder) override;
  HRESULT RemoveFolder(const std::string& bsFolder) override;
  HRESULT GetSubFolders(const std::string& bsParentFolder, std::string& pbsSubFolders) override;
  HRESULT GetVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults) override;
  HRESULT GetFolderPath(const std::string& bsFolder, std::string& pbsFolderPath) override;
  HRESULT get_ServerPort(int32_t* pVal) override;
  HRESULT IsServerStarted() override;
  HRESULT DoesVaultExist(const std::string& bsVaultName) override;
  HRESULT GetArchivePaths(const std::string& bsVaultName, std::string& pbsPaths) override;
  HRESULT GetValidPath(const std::string& bsUncPath, std::string& pbsValidPath, const std::string& bsUserName,
                       const std::string& bsPassword) override;
  HRESULT MoveArchive(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest) override;
  HRESULT MoveArchiveHeldByServer(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest) override;
  HRESULT FinishInterruptedMoves(std::string& pbsReport) override;
  HRESULT UpgradeVault(const std::string& bsVaultName) override;
  HRESULT GetOldVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults) override;
  HRESULT GetKeshdbFilePath(const std::string& bsVaultName, std::string& pbsKeshdbFilePath) override;
  HRESULT GetProperties(const std::string& bsVaultName, const std::string& bsKeys, std::string& pbsValues) override;
  HRESULT SetProperties(const std::string& bsVaultName, const std::string& bsKeys,
                        const std::string& bsValues) override;
  HRESULT GetServerName(std::string& pbsName) override;
  HRESULT GetVaults(std::string& pbsVaults) override;
  HRESULT GetSqlInfo(const std::string& bsVaultName, std::string& pbsDbServer, std::string& pbsDbName,
                     std::string& pbsUsername, std::string& pbsPassword) override;
  HRESULT GetVaultFolder(const std::string& bsVaultName, std::string& pbsVaultFolder) override;
  HRESULT SetupReplicatedUsers(const std::string& bsVaultName) override;
  HRESULT RemoveReplicatedUsers(const std::string& bsVaultName, int32_t lUseDefaultUsers) override;
  HRESULT UpdateUserFileFromReg(const std::string& oVaultName, ISimpleArchive** ppoArchive) override;
  HRESULT UpdateRegFromUserFile(const std::string& oVaultName) override;
  HRESULT UpgradeVaultEx(const std::string& oVaultName, IProgressCallback* poCallback) override;

  // Path of the vault's users file: ArchiveTable0 of the vault followed by "/users.dat".
  virtual HRESULT mhGetUserFilePath(const std::string& vaultName, std::string& path);

  // The key name under Vaults of a vault name or of a vault identifier in braces; empty
  // when the argument is empty or no vault has that identifier.
  static std::string mzGetVaultKeyName(const std::string& nameOrId);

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

  // The lock that the "lock" methods hold for their whole run.
  static plat::CriticalSection& lockOfAllVaults();

  // MoveArchive's steps; `serverHoldsVault`: the caller is the server that holds the
  // vault's archive folders alone (IZLArchiveMover), so a running server is no reason to
  // refuse.
  HRESULT mhMoveArchive(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest, bool serverHoldsVault);

  // The usable path of a vault's settings file, from the default value of its key. The
  // argument is a vault name or a folder text ending in "\<vault>" (the part after the
  // last backslash names the vault). E_ZLC_INVALID_OPERATION when the name is invalid,
  // the key cannot be opened or the file does not exist; E_ZLC_CANT_READ_REGISTRY when
  // the default value cannot be read.
  static HRESULT mhGetSettingsFilePath(const std::string& vaultArgument, std::string& path);
};

namespace zlcontrol {

// A text argument up to its first NUL character.
std::string argumentText(const std::string& text);
// A newline list as InstallVault and GetVaultInfo read it: a newline is appended when
// missing, then the text is cut at every newline; an empty text is an empty list.
std::vector<std::string> splitClosedList(const std::string& text);
// A newline list as GetProperties and SetProperties read it: entries up to each
// newline, a final newline adds no entry.
std::vector<std::string> splitOpenList(const std::string& text);
// Whether a caller's vault name may become a registry key name and a folder name: not
// empty, at most 255 UTF-16 units, no path or key separator, no control character,
// not "." or "..".
bool isValidVaultName(const std::string& name);

// Fault injection for tests of UpdateRegFromUserFile: the hook is called at named
// points of the registry rebuild ("own-users-written", "windows-lists-written"); a
// failure result aborts the rebuild there as a real failure would. Null (the default)
// calls nothing. Process-wide.
using UsersRebuildHook = HRESULT (*)(const char* point);
void setUsersRebuildHook(UsersRebuildHook hook);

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
