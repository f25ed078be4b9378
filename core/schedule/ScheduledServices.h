// Start and stop of the scheduled services (cold storage, cleaner, compressor,
// directory synchronisation, version-backup clean-up). A start function sets up one
// scheduler per vault (a work of its own, run on its schedule text) and follows the
// installation of vaults; a removed vault's schedulers stop; a stop function stops
// every scheduler of its kind.
//
// Schedule texts: the cleaner's vault property `CleanerSchedule` (empty: "0 3 *"); the
// compressor's vault property `CompressionSchedule`, else the policy key's
// `CompressionSchedule` when its DWORD `Compression` is 1, else the server key's
// `CompressionSchedule`, else off; the version-backup clean-up's
// `ArchiveFileBackupCleanupSchedule` of the vault's own key (default "0,15,30,45 * *"),
// not at all when the server key's `RunArchiveFileBackupCleanupThread` is 0. Cold
// storage takes its schedules from the vault database. A text that cannot be used
// leaves that vault's service off, with one log line that says why.
//
// A run advances its due time first; a run that fails (the vault database out of reach,
// say) writes one error line and the next due time tries again. The cleaner removes
// what the vault database marks destroyed (libCVCleaner.so); the compressor gzips the
// older versions (libCVCompressor.so) at the lowest CPU and I/O priority; the
// version-backup clean-up deletes the backup copies that have had their day
// (FileBackupCleanup.h); cold storage runs its schemas (ColdStorageService.h).
// Directory synchronisation has no scheduler at start: control command 168 sets one up
// (DirectorySyncService.h).
#pragma once

#include <functional>
#include <set>
#include <string>

void gvStartColdStorage();
void gvStartCleaner();
void gvStartCompressor();
void gvStartFileBackupCleaner();
void gvStartADSync();
// The server announces, before it takes its first connection, that its start-up will
// call gvStartADSync: a request of the directory synchronisation that comes first waits
// for it (DirectorySyncService.h). gvStopADSync ends the announcement.
void gvExpectADSyncStart();
void gvStopColdStorage();
void gvStopCleaner();
void gvStopCompressor();
void gvStopFileBackupCleaner();
void gvStopADSync();
// The compressor's schedule text of the vault, from the sources above in their order.
std::string gzGetCompressorSchedule(const std::string& vault);
// Makes every cold-storage scheduler read its schedules again.
void gvReloadColdStorageSchedules();

// Called with the service kind ("cleaner", "compressor", "cold storage", "backup
// clean-up") and the vault at every scheduled run (null: none). For tests.
void gvSetScheduledRunObserverForTests(std::function<void(const std::string&, const std::string&)> observer);
