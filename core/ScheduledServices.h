// Start and stop of the scheduled services (cold storage, cleaner, compressor,
// directory synchronisation, version-backup clean-up). They come with the background
// services; until then starting and stopping them does nothing.
#pragma once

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
