// The settings backup: its settings, as the configuration program stores them under
// the server key's "BackupSettings" (REG_BINARY `Settings`, a record of 620 bytes;
// REG_DWORD `UpdateCount`, raised by every save; REG_MULTI_SZ `Vaults`), and when the
// next backup is due. The server's backup thread loads them, asks when the next backup
// is due and makes it then.
//
// The backup (mhRunBackup) writes the server key's tree, and the secrets its values name,
// as the text of backup/BackupText.h inside the encrypted file of backup/BackupFile.h,
// into the record's folder: "_Backup.dat" (mode 0600) is written, flushed and renamed to
// "Backup.dat", so a crash or a full disk never leaves a damaged last backup. The restore
// (mhRestoreSettings) reads and checks the whole file before it writes anything, and
// then writes every value or none.
//
// The record (little-endian; SYSTEMTIME is eight 16-bit fields: year, month, weekday,
// day, hour, minute, second, milliseconds):
//   0 u32 mode: 0 none, 1 once when the server starts, 2 once at the start time,
//     3 recurring          4 u8 all vaults         6 UTF-16[260] backup folder
//   526 SYSTEMTIME start   544 u32 recurrence: 0 daily, 1 weekly, 2 monthly
//   548 i32 every N days, weeks or months           552 u8[7] weekday flags (Sunday 0)
//   560 i32 day of the month, or the week ordinal (1-4) when monthly by weekday
//   564 u8 monthly by weekday                       566 SYSTEMTIME end date
//   582 u8 end date in force   583 u8 once a day (else every N hours)
//   584 SYSTEMTIME first time of day   600 SYSTEMTIME last time of day
//   616 i32 every N hours
// Times are local wall-clock times, compared and moved as 100-nanosecond counts by the
// plain conversion (no time-zone or daylight-saving adjustment).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/Time.h"
#include "platform/Types.h"

class CVBackupSettings {
 public:
  static constexpr size_t kRecordSize = 620;

  // The defaults: recurring daily at 00:00 from today, for every vault.
  CVBackupSettings();
  virtual ~CVBackupSettings();
  CVBackupSettings(const CVBackupSettings&) = delete;
  CVBackupSettings& operator=(const CVBackupSettings&) = delete;

  // Reads the record, the update count and the vault list. False when the key or the
  // record cannot be read (the object is then unchanged) or when the update count
  // cannot be read. A stored record shorter than 620 bytes replaces only its first
  // bytes; a longer one is not read.
  bool mbLoad();
  // True when the stored update count can be read and differs from the one loaded.
  bool mbUpdateCountChanged();
  // Writes the record, the update count raised by one (over the stored one when it can
  // be read, else over the one loaded) and the vault list, in one registry transaction:
  // a server that sees the new count reads the new record and list. False when the key
  // or a value cannot be written; nothing is changed then.
  bool mbSave();
  // Whether a backup is pending: mode 1 with `immediate` set; mode 2 with `next` the
  // start, while the start has not passed; mode 3 with `next` the next occurrence of the
  // recurrence, unless that lies past the end date in force. A record whose values
  // cannot make a schedule (a recurrence kind above 2, a count below 1, a last time of
  // day before the first, dates that are no dates) is never due.
  bool mbIsBackupDue(SYSTEMTIME& next, bool& immediate);

  // The record as loaded (tests and the fuzz target set it directly).
  void mvSetRecord(const uint8_t* data, size_t size);
  // Field setters of the record, for the administrators' tool. The folder is cut to 259
  // characters (UTF-16 units) and stored NUL-terminated.
  void mvSetMode(uint32_t mode);
  void mvSetAllVaults(bool all);
  void mvSetFolder(const std::string& folder);
  void mvSetStart(const SYSTEMTIME& start);
  void mvSetRecurrence(uint32_t kind, int32_t everyN);
  void mvSetWeekdays(const uint8_t flags[7]);
  void mvSetDayOfMonth(int32_t dayOrOrdinal, bool byWeekday);
  void mvSetEnd(const SYSTEMTIME& end, bool inForce);
  // Once a day at `first`, or (onceADay false) every `everyHours` hours from `first` to
  // `last` (their time of day counts).
  void mvSetTimes(bool onceADay, const SYSTEMTIME& first, const SYSTEMTIME& last, int32_t everyHours);
  void mvSetVaults(const std::vector<std::string>& vaults) { vaults_ = vaults; }
  uint32_t muiGetMode() const;
  bool mbGetAllVaults() const { return record_[4] != 0; }
  // The backup folder of the record.
  std::string mzGetFolder() const;
  const std::array<uint8_t, kRecordSize>& record() const { return record_; }
  const std::vector<std::string>& vaults() const { return vaults_; }

  // The secret stored under `name` (a GUID text), or the empty text when it cannot be
  // read.
  std::string mzGetPassword(const std::string& name);
  // The password of the next backup or restore (wiped when the object goes).
  void mvSetPassword(const std::string& password);
  // Makes a backup into the record's folder: S_OK; E_INVALIDARG when the folder is empty
  // or cannot be made; E_ACCESSDENIED when no password is set (the file's key would be a
  // constant anyone can work out) or the folder cannot be used or written; E_FAIL when
  // the tree cannot be exported (the root key cannot be read, a name cannot be written).
  // On failure "Backup.dat" is as it was and no "_Backup.dat" stays; mzGetFailure says
  // why, never with a secret.
  HRESULT mhRunBackup();
  // Restores a backup file with the password set: S_OK; E_ZLC_FILE_NOT_FOUND when it
  // cannot be read; E_ACCESSDENIED when it does not decrypt (a wrong password or an
  // altered block); E_INVALIDARG when it is cut or its text does not follow the form or
  // names keys outside the server key; E_ZLC_CANT_WRITE_TO_REGISTRY (or the secret
  // store's error) when a write fails. On any failure nothing was changed. S_FALSE when
  // everything was written except secrets that follow a value naming no GUID, which the
  // secret store cannot keep (mzGetDropped names each).
  HRESULT mhRestoreSettings(const std::string& path);
  // The secret lines the last mhRestoreSettings left out, one sentence each; empty unless
  // it returned S_FALSE.
  const std::vector<std::string>& mzGetDropped() const { return dropped_; }
  // The archive roots the last successful mhRestoreSettings changed to a text that names
  // no folder of this machine (a damaged or foreign backup, or a disk not mounted yet),
  // one sentence each naming the vault, the root and the text; the restore wrote them.
  const std::vector<std::string>& mzGetRootsWithoutFolder() const { return missingRoots_; }
  // Why the last mhRunBackup or mhRestoreSettings failed; empty when it did not.
  const std::string& mzGetFailure() const { return failure_; }

 private:
  std::array<uint8_t, kRecordSize> record_{};
  uint32_t updateCount_ = 0;
  std::vector<std::string> vaults_;
  std::string failure_;
  std::vector<std::string> dropped_;
  std::vector<std::string> missingRoots_;
  std::string password_;
};
