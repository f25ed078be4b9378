// The consistency check of a vault's archive folders against its database, and the
// repairs that run the same check and mend what it finds (control commands 161 to 165).
//
// A job runs on the control connection's own thread, inside the command, and writes its
// status records on that connection's socket as it goes; each record is four writes:
//   int32 0x00040400 (the record marker); int32 done, int32 total, int32 n;
//   n bytes of text (UTF-16LE, no terminator); int32 status.
// The status is E_ZLC_WAIT on every record but the closing one, which alone carries
// S_FALSE (1): a client that reads until status 1 reads the whole stream, also when more
// documents arrive than were counted at the start. Total is the documents of the file
// set plus one per archive root; done counts the documents and roots passed.
//
// The client may write one int32 while records come: 0 or E_KESH_CANCELLED_BY_USER
// stops the job at the next document or folder entry (an error record and the closing
// record still come); any other word is read and ignored.
//
// Memory: the documents come from the database in pages (kCheckPageSize), each page
// checked and dropped before the next is read; only the ids of the documents seen are
// kept (4 bytes each), for the scan of the roots for folders of documents the vault no
// longer has, which are reported and never deleted.
//
// The repairs change index.xml through its writer (a temporary file flushed and renamed
// over it) and rename files only onto names that are free; they read the database and
// never change it. A repair holds the document folder's lock (StorageFileOps::FolderLock,
// exclusively) from the read of its index until the document's last finding is mended,
// the lock every archive operation of any process holds shared while it runs: a client
// writing the same document waits for the repair, and the repair never writes an index
// it read before a client's change. A folder whose operations do not end within
// kRepairLockWaitMs is reported (E_ZLC_CANT_LOCK_ARCHIVE) and left as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "querrow/SpRecords.h"
#include "vaultdb/VaultDbInfo.h"

class CWinSocket;
class VaultJobClaim;
class VersionIndex;

inline constexpr int32_t kCheckPageSize = 500;
inline constexpr int32_t kCheckRecordMarker = 0x00040400;
inline constexpr int kRepairLockWaitMs = 30000;

// Test hooks: the page size (0: kCheckPageSize), a call before each document is checked
// (with its id), one before each finding goes to the job (with the document's id; a
// repair holds the folder's lock then) and one with the size of each page read.
struct CheckJobHooks {
  int32_t pageSize = 0;
  std::function<void(int32_t documentId)> beforeDocument;
  std::function<void(int32_t documentId)> beforeFinding;
  std::function<void(size_t documents)> onPage;
};
void gvSetCheckJobHooksForTests(CheckJobHooks hooks);

// zlib's verdict on a file: true when its gzip reader opens it and does not read it
// as plain data (an empty file passes); false when it cannot be opened.
bool gbIsGzipFile(const std::string& path);

// One finding of the version check, handed to the job.
struct CheckFinding {
  const std::string& folder;  // the document folder
  int32_t documentId;
  int32_t version;
  VersionIndex& index;  // the document's index, as loaded (and as mended so far)
  const FileSetVersion& dbVersion;
  const std::string& text;
};

class CheckJob {
 public:
  // `roots` are the vault's sixteen archive roots; `skipMissing` passes over documents
  // whose folder does not exist here.
  CheckJob(VaultDbInfo db, std::vector<std::string> roots, bool skipMissing, CWinSocket& socket, std::string name,
           std::string unknownErrorText);
  virtual ~CheckJob();
  CheckJob(const CheckJob&) = delete;
  CheckJob& operator=(const CheckJob&) = delete;

  // The whole run: the start record, the records of the documents and of the roots,
  // an error record when the run ended early, and the closing record.
  void mvRun();
  // Keeps the vault's claim for the job's life.
  void mvHoldClaim(std::unique_ptr<VaultJobClaim> claim);

 protected:
  // What the job does with a finding; the check sends it as text 17.
  virtual void mvOnFinding(CheckFinding& finding);
  // Sends the finding as the check does.
  void mvSendFinding(const CheckFinding& finding);
  // Sends one record with this text; false when the socket failed.
  bool mbSendText(const std::string& text);
  // Whether the job changes document folders: it then holds each folder's lock while
  // it checks and mends that document.
  virtual bool mbLocksFolders() const { return false; }
  // Run before the start record; false ends the job with `failure` as its only record
  // (done 0, total 0, the closing status).
  virtual bool mbPrepare(std::string& failure) {
    (void)failure;
    return true;
  }
  const VaultDbInfo& moDb() const { return db_; }

 private:
  void mvRunCheck();
  void mvCheckDocument(const FileSetDocument& document);
  void mvCheckVersion(const std::string& folder, int32_t id, VersionIndex& index, const FileSetVersion& version);
  void mvScanRoots();
  bool mbProgress(const std::string& name, int32_t id);
  bool mbCheckCancel();
  bool mbSendStatus(bool closing);

  VaultDbInfo db_;
  std::vector<std::string> roots_;
  bool skipMissing_;
  CWinSocket& socket_;
  std::string name_, unknownErrorText_;
  int32_t total_ = 0, done_ = 0;
  bool cancelled_ = false;
  std::string message_;
  std::string documentName_;
  std::vector<int32_t> seen_;
  std::unique_ptr<VaultJobClaim> claim_;
};

// The job of a control command: kind 0 the check, 1 the index repair, 2 the date
// repair, 3 the reference-map repair, 4 the gzip repair. Reads the vault's roots and
// connects its database. Kind 5 is the repair from the vault's other servers
// (RepairFromServers.cpp). plat::ComError: E_INVALIDARG for another kind or a name that
// cannot be a vault's, and the failures of the roots and the connection.
std::unique_ptr<CheckJob> gpoMakeCheckJob(int kind, const std::string& vault, bool skipMissing, CWinSocket& socket);
