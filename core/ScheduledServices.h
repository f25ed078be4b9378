// Start and stop of the scheduled services (cold storage, cleaner, compressor,
// directory synchronisation, version-backup clean-up). They come with the background
// services; until then starting and stopping them does nothing.
#pragma once

#include <set>
#include <string>

void gvStartColdStorage();
void gvStartCleaner();
void gvStartCompressor();
void gvStartFileBackupCleaner();
void gvStartADSync();
void gvStopColdStorage();
void gvStopCleaner();
void gvStopCompressor();
void gvStopFileBackupCleaner();
void gvStopADSync();

// Removes from `names` every group (groups true) or user that exists in the directory or
// on this server; `text` goes to the user check. Failures are plat::ComError; without
// directory synchronisation nothing can be checked (E_NOTIMPL), so no name is reported
// missing by mistake.
void gvGetGroupsOrUsersNotExist(std::set<std::string>& names, const std::string& text, bool groups);
