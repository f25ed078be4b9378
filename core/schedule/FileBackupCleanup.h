// The clean-up of version backups of one vault. A document folder may hold one backup
// copy of a version, "00000000.backup" (ArchiveFileBackup writes it on a client's
// request); once the document has changed and is checked in again, the copy has had its
// day. Each run deletes the copies of the documents that the vault database names as
// changed since the previous run (SpArchive::mhGetDocsChangedSince) and then records
// the start of this run, in UTC, as the vault key's LastBackupCleanupTimeUTC
// ("yyyy-mm-dd hh:mi:ss.000").
//
// Only a file of exactly that name in the folder of a named document is deleted (a
// read-only one too), never a version. The first run of a vault only records its time.
// The time is recorded only after the database answered, so a run that fails leaves the
// window to the next one; a stored time that is not a valid time of that form is
// replaced by this run's (logged), and nothing is deleted then. A vault with fewer than
// sixteen archive roots deletes nothing and records nothing. Files that cannot be
// deleted are skipped (and logged when the server key's DWORD
// LogArchiveFileBackupCleanupErrors is 1, read once per process).
#pragma once

#include <string>

#include "querrow/SpMgr.h"

struct FileBackupCleanup {
  bool stamped = false;  // LastBackupCleanupTimeUTC written
  bool asked = false;    // the database was asked
  int deleted = 0, failed = 0;
};

// One clean-up; a database failure leaves as plat::ComError.
FileBackupCleanup gvCleanUpFileBackups(const std::string& vault, const SpMgrPtr& session);
