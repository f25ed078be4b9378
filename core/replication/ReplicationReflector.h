// The reflection of renames to the other servers of a replicated vault: a rename made
// here becomes a reflected command record, kept in the server's command stores
// (CommandReflector, folder "RfCmds" of the state root, store "BcstCmd") and handed to
// the vault's database-server connection (the database-server bridge of the control
// connection), which has the other servers repeat the rename. The record is delivered
// when the database server answers with an int32 of 0 or more; until then it is tried
// again after each retry interval and with every new command, also after a restart.
//
// Reflected command record (little-endian; the database server receives it without its
// first 16 bytes):
//   GUID vault (16 bytes, Windows layout), int32 1, int32 5,
//   the request header's body (version 2) with the reflected flag 0x20 set,
//   int32 1, GUID vault again, counted text: int32 byte count 2n, n UTF-16LE characters
//   of this server's name (no terminator).
// The header is the request's, without its version UID, file-information flag and
// payload.
//
// The reflector runs while the server runs: the server starts it at start-up (the
// stores are loaded then) and stops it at shutdown, which joins its thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peersync/CommandReflector.h"
#include "platform/Types.h"

class Blob;
class CHeader;

namespace repl {

// The record of a request's header.
std::string gzMakeReflectedRecord(const CHeader& request, const GUID& vaultId, const std::string& serverName);
// Reads a record back (for log lines and checks): false when the bytes do not hold the
// layout above; never reads beyond them.
bool gbReadReflectedRecord(std::string_view record, GUID& vaultId, CHeader& header, std::string& serverName);
// "the rename of file 7 (archive type 0) of vault 'T' to 'new.txt'" and the like.
std::string gzDescribeReflectedRecord(std::string_view record);

// The waiting reflected commands counted by vault: one home of the count, for the
// warning that counts waiting renames (the server's reflector) and for cvstatus. Equal
// records count once (a crash between the in-box and the outgoing store leaves a record
// in both); a record that does not read as a reflected command counts under "". By
// vault name as the record's header gives it, in the order of the names.
std::vector<std::pair<std::string, size_t>> gvCountReflectedByVault(const std::vector<std::string>& records);
// "Waiting per vault: 'T' 2, 'U' 1." (empty for no record).
std::string gzReflectedByVaultText(const std::vector<std::string>& records);
// Reads the records of the settings' outgoing store and in-box from their files, as
// they are now, without changing them (a store that the reflector would set aside is
// left where it is): false, with the reason, for a file that cannot be read or does not
// parse. Files above kMaxCommandStoreBytes are not read.
bool gbReadWaitingReflected(const CommandReflectorSettings& settings, std::vector<std::string>& records,
                            std::string& problem);

// One call to the vault's database server: the command (from its position), the
// reply written at the reply's position; the bridge's result.
using DbServerCall = std::function<HRESULT(const GUID& vaultId, const Blob& command, Blob& reply)>;
// A record's delivery through the call: S_OK when the database server answered with an
// int32 of 0 or more; the call's failure, the answer itself when negative, or
// NTE_BAD_DATA for an answer shorter than 4 bytes.
HRESULT ghDeliverReflectedRecord(const std::string& record, const DbServerCall& call);

// The server's reflector: started with the state root's folder and the bridge's call,
// stopped (joined) at shutdown. A second start stops the first.
void gvStartReplicationReflector(CommandReflectorSettings settings, DbServerCall call);
void gvStopReplicationReflector();
std::shared_ptr<CommandReflector> gpoGetReplicationReflector();
// A database-server connection has registered: the waiting records are tried now.
void gvWakeReplicationReflector();
// The settings of the server's reflector: the folder "RfCmds" of the state root, store
// "BcstCmd", retry 60 s, a delivery waited for 2 minutes, records kept 7 days.
CommandReflectorSettings goServerReflectorSettings();

}  // namespace repl
