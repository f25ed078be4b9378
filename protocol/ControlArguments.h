// The argument blobs of the control commands (ControlCommandTable.h): one struct, one
// encoder and one decoder per layout, the only place that says in which order a
// command's arguments travel. The client (client/ControlClient), the server's handlers
// (core/control) and the directory synchronisation's calls to the other servers
// (core/dirsync/SyncServers) all encode and decode here.
//
// Integers are little-endian, texts automation texts (Blob.h), vault ids 16-byte GUIDs.
// A decoder reads from the blob's position on and leaves it after what it read; bytes
// after a layout's last field are left for the caller (none of the layouts below has
// any). A blob cut short throws std::runtime_error("End of blob") as Blob's reads do: the
// server's command loop answers it with E_ZLC_UNKNOWN_ERROR. gbDecode* answer false
// instead, for readers of bytes that must not throw.
//
// Every other command with arguments has texts only (the vault, a folder, names and
// values joined by line feeds), which travel as gaEncodeTexts writes them; 157
// (ReturnDbServerCmd) carries the database server's answer as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Blob.h"
#include "platform/Types.h"

namespace controlargs {

// 120 MoveArchive: the vault, the archive root's number, the destination folder.
struct MoveArchive {
  std::string vault;
  int32_t archive = 0;
  std::string destination;
};
// 143 RemoveReplicatedUsers: the vault, then whether it goes back to the server's users.
struct RemoveReplicatedUsers {
  std::string vault;
  uint32_t useDefault = 0;
};
// 144 UpdateReplicatedUsers: texts, the vault and, from a client that wants to hear a
// failure's cause, kAskForCause after it: its failed result word is then followed by a
// blob holding the cause's text (the server that did not deliver the users file, ...).
// A client that sends the vault alone gets the failure's code alone.
inline constexpr const char* kAskForCause = "cause";
// 146 UpgradeVault: the vault's identifier.
struct UpgradeVault {
  GUID vault{};
};
// 147 GetWorkIDs: the mask of the work states listed.
struct WorkStates {
  int32_t mask = 0;
};
// 148 GetWorkData, 149 CancelWork, 150 DeleteWork, 151 GetResolveData: the work's id.
struct WorkId {
  int32_t id = 0;
};
// 152 SetResolveData: the work's id, the kind of the answer, the answer's bytes (the rest
// of the arguments).
struct ResolveAnswer {
  int32_t id = 0;
  int32_t kind = 0;
  std::vector<uint8_t> answer;
};
// 154 CallDbServer, 160 CallDbServerIgnoreRights: the vault's identifier, then the
// database server's command (the rest of the arguments).
struct DbServerCall {
  GUID vault{};
  std::vector<uint8_t> command;
};
// 155 AddVaultListeners: the vaults' identifiers, as many as the arguments hold (a last
// piece shorter than 16 bytes is no identifier and is left unread).
struct VaultListeners {
  std::vector<GUID> vaults;
};
// 158 TestReplication: the source server's id, then the vault.
struct TestReplication {
  int32_t sourceServer = 0;
  std::string vault;
};
// 161-166 the checks and repairs of a vault's archive: above 0 to pass over missing
// folders, then the vault.
struct CheckJob {
  int32_t skipMissing = 0;
  std::string vault;
};
// 168 DoADSync: the asking server's id, its run's number, the vault. A number above 0 is
// one run now under that number (kSyncNumberFromDatabase: under a number the server takes
// from the vault database, as a scheduled run's, so that no earlier run shares it); 0 or
// less, the vault's scheduled synchronisation.
inline constexpr int32_t kSyncNumberFromDatabase = 0x7FFFFFFF;
struct DirectorySync {
  int32_t requesterId = 0;
  int32_t syncNumber = 0;
  std::string vault;
};
// 169 GetNonExistingGroups: 1 for users, 0 for groups, then the vault and the names, each
// followed by a line feed.
struct NamesNotKnown {
  int32_t users = 0;
  std::string vault;
  std::string names;
};
// 170 ADSyncStarted: the announcing server's id, its run's number, the vault.
struct SyncStarted {
  int32_t serverId = 0;
  int32_t syncNumber = 0;
  std::string vault;
};

// The arguments of the text-only commands, in order.
std::vector<uint8_t> gaEncodeTexts(const std::vector<std::string>& texts);
// `count` texts from the position on.
std::vector<std::string> gaDecodeTexts(Blob& args, size_t count);

std::vector<uint8_t> gaEncode(const MoveArchive& a);
std::vector<uint8_t> gaEncode(const RemoveReplicatedUsers& a);
std::vector<uint8_t> gaEncode(const UpgradeVault& a);
std::vector<uint8_t> gaEncode(const WorkStates& a);
std::vector<uint8_t> gaEncode(const WorkId& a);
std::vector<uint8_t> gaEncode(const ResolveAnswer& a);
std::vector<uint8_t> gaEncode(const DbServerCall& a);
std::vector<uint8_t> gaEncode(const VaultListeners& a);
std::vector<uint8_t> gaEncode(const TestReplication& a);
std::vector<uint8_t> gaEncode(const CheckJob& a);
std::vector<uint8_t> gaEncode(const DirectorySync& a);
std::vector<uint8_t> gaEncode(const NamesNotKnown& a);
std::vector<uint8_t> gaEncode(const SyncStarted& a);

void gvDecode(Blob& args, MoveArchive& a);
void gvDecode(Blob& args, RemoveReplicatedUsers& a);
void gvDecode(Blob& args, UpgradeVault& a);
void gvDecode(Blob& args, WorkStates& a);
void gvDecode(Blob& args, WorkId& a);
void gvDecode(Blob& args, ResolveAnswer& a);
void gvDecode(Blob& args, DbServerCall& a);
void gvDecode(Blob& args, VaultListeners& a);
void gvDecode(Blob& args, TestReplication& a);
void gvDecode(Blob& args, CheckJob& a);
void gvDecode(Blob& args, DirectorySync& a);
void gvDecode(Blob& args, NamesNotKnown& a);
void gvDecode(Blob& args, SyncStarted& a);
// The head of a DbServerCall alone: the vault's identifier, leaving the position at the
// command, which the server hands on from the arguments as they are (no copy of a large
// command).
GUID gDecodeDbServerCallVault(Blob& args);

// The decoded arguments of a command (throws as gvDecode does).
template <class Args>
Args gDecode(Blob& args) {
  Args a;
  gvDecode(args, a);
  return a;
}

// Decodes the whole of `bytes`; false (and `a` unspecified) when they are cut short.
template <class Args>
bool gbDecode(const std::vector<uint8_t>& bytes, Args& a) {
  Blob b;
  if (!bytes.empty()) b.mvWrite(bytes.data(), static_cast<uint32_t>(bytes.size()));
  b.mvSetPosition(0);
  try {
    gvDecode(b, a);
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

}  // namespace controlargs
