// Control command 120: the move of one of a vault's sixteen archive folders by the
// server that serves the vault.
//
// The move holds the folder that moves alone (vaultdb/ArchiveHold.h): requests for items
// in it that arrive meanwhile wait and resume after it, on the new folder (requests for
// the vault's other folders go on); running ones, and operations that hold every folder
// of the vault, are waited for up to the server key's `ArchiveMoveWaitSeconds` (default 30, at
// most 3600). When they do not all end in time nothing moves and the command is refused
// with E_KESH_LOCKED, with a warning in the event log that says how many still held the
// folders. The folder is moved by the vault-control component's server entry point
// (IZLArchiveMover: copied, flushed and compared before the registry names the new
// folder, the old one deleted after), and the server's kept archive roots are dropped
// (kServerEventArchivesMoved) before the requests go on. While the move runs the client
// reads a keep-waiting word (E_ZLC_WAIT) every 5 s, so a long copy does not look like a
// dead server.
#pragma once

#include <cstdint>
#include <string>

#include "IZLControl.h"

class CWinSocket;

// Moves archive folder `archive` of `vault` to `destination` (as IZLControl::MoveArchive
// takes them); `socket` is the control connection's, for the keep-waiting words.
HRESULT ghMoveArchiveInServer(IZLControl& control, CWinSocket& socket, const std::string& vault, int32_t archive,
                              const std::string& destination);

// At the server's start: the clean-up of every archive move that a stop or a kill cut
// off is ended (IZLArchiveMover::FinishInterruptedMoves: a partial copy deleted when the
// table still names the old folder, what is left of the old folder deleted when it names
// the new one), with a warning line per move that says what was done.
void gvFinishInterruptedArchiveMoves();
