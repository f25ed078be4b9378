// The interfaces of the vault-control server ZLControlService: IZLControl (the vault
// registry, folders, settings file, database connection data and users file of this
// computer's vaults) and IZLAnalyze (the check of one vault), with their callbacks.
//
// Callers create the classes by class identifier, make their calls and release the
// object; every method returns an HRESULT and lets no exception out. Texts are UTF-8
// std::string (an argument is read up to its first NUL character); lists travel inside
// one text:
// - names and values of InstallVault, names of GetVaultInfo, keys and values of
//   GetProperties and SetProperties: separated by newlines, a final newline optional;
// - results of GetVaultInfo, GetProperties, GetArchivePaths, GetVaults: each entry
//   followed by a newline;
// - results of GetSubFolders, GetVaultsInFolder, GetOldVaultsInFolder: joined by a
//   backslash.
// Where a result is a "null text" it is the empty string.
#pragma once

#include <cstdint>
#include <string>

#include "IArchive.h"
#include "platform/Com.h"
#include "platform/Types.h"

// Progress and questions of a long vault operation (implemented by callers).
struct IProgressCallback : IUnknown {
  virtual HRESULT SetProgress(int32_t lPos, int32_t lMax, const std::string& oMsg) = 0;    // 3
  virtual HRESULT AskUser(const std::string& oMsg, int32_t eType, int32_t* peResult) = 0;  // 4
  virtual HRESULT Log(const std::string& oMsg) = 0;                                        // 5
};
PLAT_DECLARE_IID(IProgressCallback, 0x2997F003, 0x4CDA, 0x4E59, 0xB9, 0xA9, 0x78, 0x1C, 0x87, 0x4A, 0x25, 0x8E);

// The questions' kinds and answers of IProgressCallback::AskUser.
enum MBoxType : int32_t {
  Mbt_OKOnly = 0,
  Mbt_OKCancel = 1,
  Mbt_AbortRetryIgnore = 2,
  Mbt_YesNoCancel = 3,
  Mbt_YesNo = 4,
  Mbt_RetryCancel = 5,
  Mbt_Icon_Question = 32,
  Mbt_Icon_Warning = 48,
  Mbt_Icon_Information = 64,
};
enum MBoxResult : int32_t {
  Mbr_OK = 1,
  Mbr_Cancel = 2,
  Mbr_Abort = 3,
  Mbr_Retry = 4,
  Mbr_Ignore = 5,
  Mbr_Yes = 6,
  Mbr_No = 7,
  Mbr_OkAll = 8,
  Mbr_YesAll = 9,
  Mbr_NoAll = 10,
};

struct IZLControl : IUnknown {
  // Slots 3-6 of the dispatch interface are not kept; the numbers are the methods' slots.
  virtual HRESULT InstallVault(const std::string& bsVaultName, const std::string& bsValueNames,
                               const std::string& bsValues) = 0;  // 7
  virtual HRESULT GetVaultInfo(const std::string& bsVaultName, const std::string& bsValueNames,
                               std::string& pbsValues) = 0;                                          // 8
  virtual HRESULT RemoveVault(const std::string& bsVaultName) = 0;                                   // 9
  virtual HRESULT CreateFolder(const std::string& bsFolder) = 0;                                     // 10
  virtual HRESULT RemoveFolder(const std::string& bsFolder) = 0;                                     // 11
  virtual HRESULT GetSubFolders(const std::string& bsParentFolder, std::string& pbsSubFolders) = 0;  // 12
  virtual HRESULT GetVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults) = 0;  // 13
  virtual HRESULT GetFolderPath(const std::string& bsFolder, std::string& pbsFolderPath) = 0;        // 14
  virtual HRESULT get_ServerPort(int32_t* pVal) = 0;                                                 // 15
  virtual HRESULT IsServerStarted() = 0;                                                             // 16
  virtual HRESULT DoesVaultExist(const std::string& bsVaultName) = 0;                                // 17
  virtual HRESULT GetArchivePaths(const std::string& bsVaultName, std::string& pbsPaths) = 0;        // 18
  virtual HRESULT GetValidPath(const std::string& bsUncPath, std::string& pbsValidPath, const std::string& bsUserName,
                               const std::string& bsPassword) = 0;                                           // 19
  virtual HRESULT MoveArchive(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest) = 0;  // 20
  virtual HRESULT UpgradeVault(const std::string& bsVaultName) = 0;                                          // 21
  virtual HRESULT GetOldVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults) = 0;       // 22
  virtual HRESULT GetKeshdbFilePath(const std::string& bsVaultName, std::string& pbsKeshdbFilePath) = 0;     // 23
  virtual HRESULT GetProperties(const std::string& bsVaultName, const std::string& bsKeys,
                                std::string& pbsValues) = 0;  // 24
  virtual HRESULT SetProperties(const std::string& bsVaultName, const std::string& bsKeys,
                                const std::string& bsValues) = 0;  // 25
  virtual HRESULT GetServerName(std::string& pbsName) = 0;         // 26
  virtual HRESULT GetVaults(std::string& pbsVaults) = 0;           // 27
  // The vault's database server and database name (its settings-file keys `Server` and
  // `SQLDbName`, or registry values of those names) and the SQL account (the vault's,
  // else the server's). An empty server or "(local)" is a SQLite file in the vault
  // folder; such a vault needs no account, and when none is stored the user and
  // password are empty with S_OK. The password is only ever in this result.
  virtual HRESULT GetSqlInfo(const std::string& bsVaultName, std::string& pbsDbServer, std::string& pbsDbName,
                             std::string& pbsUsername, std::string& pbsPassword) = 0;                   // 28
  virtual HRESULT GetVaultFolder(const std::string& bsVaultName, std::string& pbsVaultFolder) = 0;      // 29
  virtual HRESULT SetupReplicatedUsers(const std::string& bsVaultName) = 0;                             // 30
  virtual HRESULT RemoveReplicatedUsers(const std::string& bsVaultName, int32_t lUseDefaultUsers) = 0;  // 31
  // Writes the vault's users file as the next generation. With ppoArchive null the
  // write is finished here; otherwise *ppoArchive receives the SimpleArchive with the
  // write still open (set to null first, and on failure), and the caller finishes it
  // with IArchive::CloseOperation or AbandonOperation and releases it.
  virtual HRESULT UpdateUserFileFromReg(const std::string& oVaultName, ISimpleArchive** ppoArchive) = 0;  // 32
  virtual HRESULT UpdateRegFromUserFile(const std::string& oVaultName) = 0;                               // 33
  // Upgrades the vault's folders with the server's upgrade (IVaultUpgrade.h): inside a
  // running server only, else E_NOTIMPL. UpgradeVault is UpgradeVaultEx without callback.
  virtual HRESULT UpgradeVaultEx(const std::string& oVaultName, IProgressCallback* poCallback) = 0;  // 34
};
PLAT_DECLARE_IID(IZLControl, 0x303B6490, 0x1928, 0x4146, 0x90, 0x71, 0xC3, 0x61, 0x1A, 0xFC, 0x04, 0xBB);

// The move of an archive folder by the server that serves the vault (control command
// 120), on the same object as IZLControl (QueryInterface). The caller holds the vault's
// archive folders alone for the whole call (vaultdb/ArchiveHold.h: no request, download
// or job reads or writes them meanwhile), which is what IZLControl::MoveArchive cannot
// know and why it refuses while a server runs on the state root; every other check and
// step of MoveArchive applies. Any other caller uses MoveArchive.
//
// A move keeps a record in the state root from before its copy to its end; a kill
// leaves it. FinishInterruptedMoves, called by the server at its start, ends the
// clean-up of each move so cut off: the table still names the old folder, so a copy
// the move made is deleted (unless its folder existed before); the table names the new
// folder, so what is left of the old folder is deleted. It also stores the folder where
// the share is mounted in place of an archive-table row that holds a network path (as
// moves stored them before they stored the mounted folder), and leaves a row whose share
// is not mounted. One line per move or row in `pbsReport` says what was done (empty:
// there was none); S_OK, or S_FALSE when a clean-up could not be done whole (its line
// says what stays).
struct IZLArchiveMover : IUnknown {
  virtual HRESULT MoveArchiveHeldByServer(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest) = 0;
  virtual HRESULT FinishInterruptedMoves(std::string& pbsReport) = 0;
};
PLAT_DECLARE_IID(IZLArchiveMover, 0x5B0E2C41, 0x7D3A, 0x4F1E, 0x9C, 0x62, 0x1A, 0x8B, 0x3D, 0x47, 0xE5, 0x90);

// Progress and cancellation of an analysis (implemented by callers). Abort's result is
// read as a signed number: below 1 (S_OK and every failure) stops the analysis,
// S_FALSE lets it go on.
struct IZLAnalyzeCallback : IUnknown {
  virtual HRESULT Progress(int32_t lStep, int32_t lMax) = 0;  // 3
  virtual HRESULT Abort() = 0;                                // 4
};
PLAT_DECLARE_IID(IZLAnalyzeCallback, 0x79E73EFD, 0xAE23, 0x4938, 0x88, 0x06, 0x4F, 0x22, 0x98, 0x54, 0xA7, 0x78);

struct ZLAnalyzeResult {
  int32_t lLockCount;
  int32_t lRplCount;
  int32_t lMismatchCount;
  int32_t lDeleteFailCount;
  int32_t lVersionFailCount;
};

struct IZLAnalyze : IUnknown {
  // The callback is kept without a reference of its own: the caller keeps it alive
  // while it uses the object.
  virtual HRESULT Analyze(const std::string& bsVaultName, IZLAnalyzeCallback* poCallback) = 0;  // 7
  virtual HRESULT FixErrors() = 0;                                                              // 8
  virtual HRESULT get_Result(ZLAnalyzeResult* poVal) = 0;                                       // 9
};
PLAT_DECLARE_IID(IZLAnalyze, 0xB18DA0D9, 0xAC55, 0x40B5, 0x8D, 0x8A, 0x7C, 0x3B, 0x05, 0x53, 0x61, 0x24);

inline constexpr CLSID CLSID_ZLControl{0xCD4A9D00, 0x6E8E, 0x4A44, {0x9E, 0x7B, 0xE8, 0x7D, 0xDD, 0x99, 0x95, 0xEF}};
inline constexpr CLSID CLSID_ZLAnalyze{0xD71B7F90, 0x70D7, 0x4685, {0x98, 0x88, 0xBC, 0xA2, 0xEE, 0x1D, 0x79, 0x9A}};
inline constexpr GUID LIBID_ZLCONTROLSERVICELib{
    0x3CD328AC, 0xA31E, 0x4D44, {0xA9, 0x69, 0x49, 0x91, 0xF0, 0xE6, 0x89, 0xF8}};
