// The steps that bring one document folder of an old vault to the current layout, as
// undoable steps of a Transaction (shared/Transaction.h), and the last step of the
// queue that decides what failed folders mean.
//
// Steps, each for one folder, queued in this order (the step builder):
//   71  identical version files become one file and references in the index; a folder
//       without an index is moved aside ("<parent>/bak-<id %08x>-<YYYYMMDD>-<HHMM>.<n>")
//   72  the document's file name in the index becomes the vault database's, and the
//       version files take its extension
//   80  every version gets its identifier from the vault database (index 8.0)
//   90  the same, index 9.0; an Images or Plugins folder only takes the format
// A step changes only a folder whose index is older than what it writes. A step that
// fails on a folder undoes what it did there, records the folder with the collector
// (UpgradeErrors) and succeeds: the later steps pass the folder over, and the collector,
// run last, asks the administrator whether to roll the whole upgrade back.
//
// Safety, on purpose beyond a plain reading of the old format's rules:
// - Every step can be undone, the 72 renames and the Images/Plugins format included,
//   and its undo gives back the index byte for byte (a copy of the file taken before the
//   step wrote it). The undo of a folder does not depend on whether a later step of the
//   same folder failed: each step undoes only what it did itself.
// - Every index is written whole to a temporary file, flushed and renamed into place. A
//   file the 71 step finds to be a copy of another is deleted only once the index that
//   makes it a reference is on disk; a kill in between leaves a stray copy, never a
//   version without data.
// - The 72 step links each version file under its new name first, writes the index
//   with the new name, and only then removes the old names; a kill at any moment leaves
//   an index whose every version file is there. A failed link or removal is reported and
//   reverts the step; moves of folders are checked the same way.
// - Names of version files are compared case-sensitively (the disk is): an extension
//   that differs only in letter case is still renamed, and a folder where two files name
//   the same version (differing only in case) is refused, never guessed at.
// - Each step holds the folder's advisory lock (the one the archive store's operations
//   share) exclusively while it works, waiting for running operations up to five
//   seconds; a folder that stays busy fails that step.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Transaction.h"
#include "platform/Types.h"
#include "works/WorkRegistry.h"

namespace CVUpgradeNS {

// What the steps ask of the vault database. Failures are plat::ComError.
class DbInterface {
 public:
  virtual ~DbInterface() = default;
  // The document's file name; false when the database has none.
  virtual bool mbGetFileName(int32_t documentId, std::string& fileName) = 0;
  // The document's version identifiers by version; false when it has none.
  virtual bool mbGetVersionUIDs(int32_t documentId, std::map<int32_t, uint64_t>& uids) = 0;
};

// Folder kinds.
inline constexpr int kArchiveFolder = 1;
inline constexpr int kImagesFolder = 2;
inline constexpr int kPluginsFolder = 3;

// The answer to the collector's question (message-box type 19: Yes, No, Cancel with the
// error icon): 6 rolls back, 7 keeps what was done, 2 asks again.
inline constexpr int32_t kUpgradeQuestionType = 19;

// The failure collector, queued last.
class UpgradeErrors : public Transaction::Op {
 public:
  // `feedback` may be null (no question can be asked: failures roll back).
  UpgradeErrors(ICVFeedback* feedback, std::string vaultName) : feedback_(feedback), vaultName_(std::move(vaultName)) {}

  // No failed folder: S_OK. Otherwise asks the administrator until the answer is not
  // Cancel: Yes (or a cancelled work) throws E_KESH_CANCELLED_BY_USER "User triggered
  // rollback of upgrade.", No succeeds. Without feedback: E_FAIL "Upgrade failed!
  // Rolling back upgrade.".
  HRESULT mhDo(ProgressCallback* progress) override;
  void mhUndo() override {}
  std::string mzGetDescription(bool rollingBack) override;

  // Records a failed folder; logs it to the server log and the work's log.
  void mvAddError(const std::string& folder, HRESULT code, const std::string& description);
  // Logs an undo that could not be completed (the folder may need a look by hand).
  void mvUndoFailed(const std::string& folder, HRESULT code, const std::string& description);
  bool mbHasFailed(const std::string& folder) const;
  std::vector<std::string> moFailedFolders() const;
  // The text of the question for `failed` folders.
  std::string mzQuestion(size_t failed) const;

 private:
  ICVFeedback* feedback_;
  std::string vaultName_;
  mutable std::mutex lock_;
  std::vector<std::string> failed_;
};

// Appends the steps of one folder for a vault of the given format version.
void gvQueueUpgradeSteps(const std::string& folder, int major, int minor, DbInterface* db, Transaction& transaction,
                         int kind, UpgradeErrors* errors);

// The version files of a folder with the extension (case-sensitive; with "gz" the
// compressed files "<hex>.<ext>.gz" of documents with extension `inner`), by version
// number. Names whose number part is not hexadecimal are passed over. Two files that
// name the same version fail with E_ZLC_IO_ERROR naming both.
std::map<int32_t, std::string> gmListVersionFiles(const std::string& folder, const std::string& extension,
                                                  bool compressed);

// Whether two files have the same bytes (false when either cannot be read).
bool gbIdenticalFiles(const std::string& a, const std::string& b);

// Fault points for tests: the hook is called with a point name before each change on
// disk ("link <new path>", "unlink <path>", "move-aside <folder>", "delete <path>",
// "write-index <folder>", "restore <path>") and fails the change with the errno it
// returns (0 lets it happen). Null removes it.
void gvSetUpgradeFaultHookForTests(std::function<int(const std::string& point)> hook);

}  // namespace CVUpgradeNS
