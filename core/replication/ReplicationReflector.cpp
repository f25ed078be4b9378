/*
 * Turns a rename made on this server into a byte record and hands it to a background reflector,
 * which delivers it through the vault's database-server call. gvReflectCommand is the way in: it
 * builds the record and adds it to the one running CommandReflector, so a command can be queued
 * only between a start and a stop. That reflector sits in a process-wide shared pointer under one
 * mutex. The record reader mirrors the writer field by field, and the log texts and per-vault
 * counts are built on the reader.
 */
#include "replication/ReplicationReflector.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "Blob.h"
#include "CHeader.h"
#include "ComputerName.h"
#include "base/Routine.h"
#include "base/UserInterface.h"
#include "peersync/CommandStore.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/StateRoot.h"
#include "replication/Replicator.h"
#include "vaultdb/VaultDbInfo.h"
#include "vaultdb/VaultIds.h"

namespace repl {
namespace {

constexpr int32_t kRecordMark1 = 1;
constexpr int32_t kRecordMark2 = 5;
constexpr int32_t kAddedValue = 1;

std::mutex& reflectorLock() {
  static std::mutex lock;
  return lock;
}
// Read or replace this pointer only under reflectorLock(). Callers copy it out and use the copy
// after letting the lock go.
std::shared_ptr<CommandReflector>& reflector() {
  static std::shared_ptr<CommandReflector> held;
  return held;
}

// This server's name for the records, read once: the vault control's server name, or
// the computer's name when that cannot be had.
std::string serverName() {
  static std::mutex lock;
  static std::string name;
  std::lock_guard hold(lock);
  if (name.empty()) {
    try {
      name = gzGetServerName();
    } catch (const plat::ComError&) {
    }
    // An empty result is not kept as an answer: the next call tries both sources again.
    if (name.empty()) name = ComputerName::gzGetName();
  }
  return name;
}

std::string guidText(const GUID& id) {
  // The text is 38 characters (32 digits, 4 hyphens, 2 braces) plus the terminator, so 39 of the
  // 40 bytes are used.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2, id.Data3,
                id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

}  // namespace

std::string gzMakeReflectedRecord(const CHeader& request, const GUID& vaultId, const std::string& name) {
  // Fields are copied one by one, and what is not copied keeps the default of a new CHeader. A
  // header field that must reach the other servers has to be added here.
  CHeader copy;
  copy.mvSetTransferGuid(*request.mpGetTransferGuid());
  copy.mvSetOperation(request.miGetOperation());
  copy.mvSetFlags(request.miGetFlags());
  copy.mvSetArchiveType(request.meGetArchiveType());
  copy.mvSetVault(request.mzGetVault());
  copy.mvSetFileID(request.mlGetFileID());
  copy.mvSetRevision(request.mlGetRevision());
  copy.mvSetRollbackSteps(request.miGetRollbackSteps());
  copy.mvSetFixMismatch(request.mbGetFixMismatch());
  copy.mvSetFileSize(request.mllGetFileSize());
  copy.mvSetDateStamp(request.mdGetDateStamp());
  copy.mvSetFileName(request.mzGetFileName());
  copy.mvSetLogTexts(request.mzGetLogText1(), request.mzGetLogText2(), request.mzGetLogText3());
  copy.mvSetLogNumber(request.mlGetLogNumber());
  copy.mvSetLogKind(request.mlGetLogKind());
  // gvReflectCommand returns at once for a header with this mark, which keeps a repeated rename
  // from being queued again. It is set after mvSetFlags, so the copied flags cannot overwrite it.
  copy.mvSetReflected();
  Blob blob;
  // The vault's id must stay first: ghDeliverReflectedRecord copies it from the leading bytes and
  // sends only what follows.
  blob << vaultId << kRecordMark1 << kRecordMark2;
  copy.mvWriteBody(blob);
  // The second id is the one that still travels after the first is cut off, and it lets the reader
  // check that the body ended where expected.
  blob << kAddedValue << vaultId << name;
  return std::string(reinterpret_cast<const char*>(blob.mpGetData()), blob.miGetLength());
}

// On false the output arguments may be partly filled, so use them only on true.
bool gbReadReflectedRecord(std::string_view record, GUID& vaultId, CHeader& header, std::string& name) {
  try {
    Blob blob;
    if (!record.empty()) blob.mvWrite(record.data(), static_cast<uint32_t>(record.size()));
    blob.mvSetPosition(0);
    int32_t mark1 = 0, mark2 = 0, added = 0;
    GUID again{};
    blob >> vaultId >> mark1 >> mark2;
    // The marks are tested before the body is parsed. Parsing must leave the position just behind
    // the body, where the three closing fields are read.
    if (mark1 != kRecordMark1 || mark2 != kRecordMark2 || !header.mbParseBody(blob)) return false;
    blob >> added >> again >> name;
    // Bytes left over make the record unreadable, even when every field matched.
    return added == kAddedValue && std::memcmp(&again, &vaultId, sizeof again) == 0 && blob.miGetRemaining() == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string gzDescribeReflectedRecord(std::string_view record) {
  GUID vaultId{};
  CHeader header;
  std::string name;
  if (!gbReadReflectedRecord(record, vaultId, header, name))
    return "a " + std::to_string(record.size()) + "-byte record that is not a reflected command";
  return "the rename of file " + std::to_string(header.mlGetFileID()) + " (archive type " +
         std::to_string(header.meGetArchiveType()) + ") of vault '" + header.mzGetVault() + "' " + guidText(vaultId) +
         " to '" + header.mzGetFileName() + "', made on " + name;
}

std::vector<std::pair<std::string, size_t>> gvCountReflectedByVault(const std::vector<std::string>& records) {
  std::set<std::string> seen;
  std::map<std::string, size_t> counts;
  for (const std::string& record : records) {
    // Whole records are compared, not vault names: records A, A and B of vault 'T' count as 2,
    // since the second A is skipped.
    if (!seen.insert(record).second) continue;
    GUID vaultId{};
    CHeader header;
    std::string name;
    ++counts[gbReadReflectedRecord(record, vaultId, header, name) ? header.mzGetVault() : std::string()];
  }
  return {counts.begin(), counts.end()};
}

std::string gzReflectedByVaultText(const std::vector<std::string>& records) {
  std::string text;
  for (const auto& [vault, count] : gvCountReflectedByVault(records))
    text += (text.empty() ? "Waiting per vault: '" : ", '") + vault + "' " + std::to_string(count);
  // Records that cannot be read come first, under an empty name: one of them and two of 'T' give
  // "Waiting per vault: '' 1, 'T' 2."
  return text.empty() ? text : text + ".";
}

bool gbReadWaitingReflected(const CommandReflectorSettings& settings, std::vector<std::string>& records,
                            std::string& problem) {
  records.clear();
  for (const std::string& path : {gzOutgoingStorePath(settings), gzIncomingStorePath(settings)}) {
    std::string bytes;
    const int error = plat::readFile(path, bytes, kMaxCommandStoreBytes);
    if (error == ENOENT) continue;  // an empty store has no file
    if (error != 0) {
      problem = path + ": " + std::strerror(error);
      return false;
    }
    std::vector<std::string> found;
    // Decoding goes to a separate list, so a store that is cut off adds nothing. Records of the
    // store read before it may already be in the result when false is returned.
    if (ghDecodeCommandStore(bytes, found) != S_OK) {
      problem = path + " is cut off";
      return false;
    }
    records.insert(records.end(), found.begin(), found.end());
  }
  return true;
}

HRESULT ghDeliverReflectedRecord(const std::string& record, const DbServerCall& call) {
  // Only the leading id is needed here; the rest of the record is passed on without being parsed.
  if (record.size() < sizeof(GUID)) return E_INVALIDARG;
  GUID vaultId;
  std::memcpy(&vaultId, record.data(), sizeof vaultId);
  Blob command, reply;
  command.mvWrite(record.data(), static_cast<uint32_t>(record.size()));
  command.mvSetPosition(sizeof(GUID));  // the database server gets it without the vault's id
  const HRESULT result = call(vaultId, command, reply);
  if (FAILED(result)) return result;
  if (reply.miGetLength() < 4) return NTE_BAD_DATA;
  reply.mvSetPosition(0);
  int32_t answer = 0;
  reply >> answer;
  // Any answer of 0 or more becomes S_OK, so 7 counts as delivered, while -2147467259 comes back
  // as E_FAIL.
  return answer < 0 ? static_cast<HRESULT>(answer) : S_OK;
}

void gvStartReplicationReflector(CommandReflectorSettings settings, DbServerCall call) {
  gvStopReplicationReflector();
  // Made before the lock is taken, so lookups do not wait for it. Until the assignment below they
  // find no reflector, and gvReflectCommand throws.
  auto started = std::make_shared<CommandReflector>(
      std::move(settings),
      [call = std::move(call)](const std::string& record) { return ghDeliverReflectedRecord(record, call); },
      [](const std::string& record) { return gzDescribeReflectedRecord(record); },
      [](const std::vector<std::string>& records) { return gzReflectedByVaultText(records); });
  std::lock_guard hold(reflectorLock());
  reflector() = std::move(started);
}

void gvStopReplicationReflector() {
  std::shared_ptr<CommandReflector> running;
  {
    std::lock_guard hold(reflectorLock());
    // Moving the pointer out leaves it empty, so a second stop does nothing. mvStop runs after the
    // lock is released, because it waits for the thread and lookups would wait with it.
    running = std::move(reflector());
  }
  if (running) running->mvStop();
}

std::shared_ptr<CommandReflector> gpoGetReplicationReflector() {
  std::lock_guard hold(reflectorLock());
  return reflector();
}

void gvWakeReplicationReflector() {
  if (std::shared_ptr<CommandReflector> running = gpoGetReplicationReflector()) running->mvWake();
}

CommandReflectorSettings goServerReflectorSettings() {
  CommandReflectorSettings settings;
  settings.folder = plat::stateRoot() + "/" + plat::kStateCommandStoresFolder;
  return settings;
}

}  // namespace repl

void gvReflectCommand(const CHeader& header) {
  // Most callers' conditions are settled here: a reflected command or a vault that is not
  // replicated returns without a record or a log line.
  if (header.mbIsReflected() || !gbReplicateVault(header.mzGetVault())) return;
  GUID vaultId{};
  if (!gzGetVaultGuid(gpoGetVaultGuidCache(), header.mzGetVault(), vaultId))
    plat::throwComError(E_INVALIDARG, "The vault '" + header.mzGetVault() +
                                          "' has no readable VaultID; the rename cannot be forwarded to its other "
                                          "servers.");
  const std::string record = repl::gzMakeReflectedRecord(header, vaultId, repl::serverName());
  // This copy keeps the object alive even if another thread stops the reflector before the command
  // is added.
  std::shared_ptr<repl::CommandReflector> running = repl::gpoGetReplicationReflector();
  if (!running) {
    const std::string text = "The command reflector is not running: " + repl::gzDescribeReflectedRecord(record) +
                             " was made here but not forwarded to the vault's other servers.";
    // No store keeps the record in this case, so the log line is what tells which rename the other
    // servers lack. The caller gets the same text as an exception.
    gpoGetUserInterface()->mvLogError(E_ZLC_SERVER_SHUTTING_DOWN, text, routineName(), kCatReplication);
    plat::throwComError(E_ZLC_SERVER_SHUTTING_DOWN, text);
  }
  running->mvAddCommand(record);
  // Logged after mvAddCommand has returned, so an exception from it leaves no line claiming that
  // the command was queued.
  gpoGetUserInterface()->mvLogInformation(
      "Queued for the vault's other servers: " + repl::gzDescribeReflectedRecord(record) + ".", routineName(), 0,
      kCatReplication, 0);
}
