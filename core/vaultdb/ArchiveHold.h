// The hold of a vault's archive folders, so that one of them can move while the server
// serves the vault.
//
// Every operation that reads or writes a vault's archive folders holds the vault shared
// for its span (ArchiveHold): a file request from its header to its last step, a
// replication download, a cold-storage run, a check, repair or upgrade. The move of an
// archive folder (control command 120) holds the vault alone (ArchiveMoveHold): from
// the moment it asks, new shared holders wait for its end, and it waits for the running
// ones for a bounded time; when they do not all let go in time it gives up (nothing is
// held, nothing moved) and the waiting users go on. So a request that arrives during a
// move resumes after it, on the new folder, and a move never copies a folder that is
// being written.
//
// A path of an archive folder is formed only under the hold (ArchivePath after the
// hold is taken): a path formed before would name the old folder after a move.
//
// A move holds only the folder that moves: an operation that works in one archive
// folder (a file request: the folder of its item, giArchiveRootOf) holds that folder
// and goes on while another folder of the vault moves; an operation that may touch any
// folder holds them all and waits for any move of the vault. One move of a vault runs
// at a time.
//
// Vault names are compared without regard to letter case. The hold is re-entrant per
// thread: a thread that holds the vault already (a request that replicates the file it
// serves) takes it again at once, without waiting for a move that waits for it. A shared
// hold may be released on another thread than the one that took it (a job that carries
// its claim to its worker).
#pragma once

#include <cstdint>
#include <string>
#include <thread>

class ArchiveHold {
 public:
  // Holds nothing.
  ArchiveHold() = default;
  // Holds the vault's folders shared; waits while a move of them runs or waits for its
  // turn (a move is bounded: its wait for the holders, then its copy).
  explicit ArchiveHold(const std::string& vaultName);
  // Holds one archive folder (0 to 15) of the vault shared: waits only while that folder
  // moves. A folder outside 0 to 15 holds them all.
  ArchiveHold(const std::string& vaultName, int folder);
  // The hold of the folder when it is free now (no move of it runs or waits for its
  // turn, or this thread holds the vault already); else one that holds nothing.
  static ArchiveHold gTakeIfFree(const std::string& vaultName, int folder);
  ~ArchiveHold();
  ArchiveHold(ArchiveHold&& other) noexcept;
  ArchiveHold& operator=(ArchiveHold&& other) noexcept;
  ArchiveHold(const ArchiveHold&) = delete;
  ArchiveHold& operator=(const ArchiveHold&) = delete;

  // Lets go (nothing when nothing is held).
  void release();
  bool holds() const { return held_; }

 private:
  std::string key_;
  std::thread::id taker_;
  int folder_ = -1;  // -1: every folder
  bool held_ = false;
};

class ArchiveMoveHold {
 public:
  ArchiveMoveHold() = default;
  ~ArchiveMoveHold();
  ArchiveMoveHold(const ArchiveMoveHold&) = delete;
  ArchiveMoveHold& operator=(const ArchiveMoveHold&) = delete;

  // Holds the vault's folders alone, waiting up to `waitMs` for the shared holders to
  // let go. False, holding nothing, when they did not in time, when another move of the
  // vault runs, or when this thread holds the vault shared itself (it would wait for
  // itself).
  // Only the holders of `folder` (0 to 15) and those of every folder are waited for and
  // held off; -1 holds the whole vault.
  bool acquire(const std::string& vaultName, uint32_t waitMs, int folder = -1);
  void release();
  bool holds() const { return held_; }

 private:
  std::string key_;
  bool held_ = false;
};

// How many operations hold the vault shared now, and whether a move holds it or waits
// for its turn (for the refusal's text and for tests).
struct ArchiveHoldState {
  int holders = 0;
  int waiting = 0;  // shared holders that wait for a move
  bool moving = false;
  int movingFolder = -1;  // the folder that moves (-1: the whole vault, or none)
};
ArchiveHoldState goArchiveHoldState(const std::string& vaultName);

// Why a hold of the vault was not had within `seconds`, for the refusal an administrator
// reads: a move that runs, or how many operations still used the vault's folders.
std::string gzWhyTheHoldWasNotHad(const ArchiveHoldState& state, uint32_t seconds);
