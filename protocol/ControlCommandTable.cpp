// The rows of the control commands (ControlCommandTable.h).
#include "ControlCommandTable.h"

#include <array>

#include "Operations.h"

namespace {

using S = ControlAuditSubject;
// The right belongs to the command code, not to the kind of work behind it: Op_SCCallDbServer asks
// for the create right, while Op_SCCallDbServerIgnoreRights, with the same argument layout, asks
// only for the attach right. Each row names one right or 0, and giControlCommandRights returns
// that value as it stands.
constexpr int32_t kAttach = kControlAttachRight;
// Rights and auditing are chosen separately, so a new row has to settle both.
// Op_SCUpdateReplicatedUsers needs only the attach right and is audited, whereas Op_SCGetWorkIDs
// needs the create right and is not, since it only lists.
constexpr int32_t kCreate = kControlCreateRight;
// Used as maxOperands where a row takes an open list, as `info` does with its names. The bounds
// count plain operands only, without the sub-command word or the options: `properties get VAULT
// KEY...` has a minimum of 2 for the vault and one key, and `install VAULT [--set NAME=VALUE...]`
// has 1 for both bounds however many settings follow.
constexpr uint8_t kAny = ControlCommand::kAnyCount;

// Rights. The attach right: reading one vault's settings; what a listed account may ask
// of this server without changing it: its replication test (158, one bounded download
// from another server), reading the replication settings again (167), bringing this
// server's users to the vault's published users file (144), a call that the vault's
// database-server component answers (160), and the questions the other servers of a
// vault ask during directory synchronisation (169 whether accounts are known here, which
// tells whether a local account exists; 170 a run started there).
// The create right: changing vaults, archives, folders, settings, users or works,
// revealing a secret or the event log, repairs, registering a database-server bridge;
// making a network path usable with given credentials (121: the server opens SMB
// connections to any host with them and remembers the account for that computer);
// starting a directory synchronisation that rewrites the vault's users (168).
// No right: what a connection without a log-in may run (names, listings, the log-in
// itself, closing, the bridge's own traffic on a registered connection).
//
// Audit: the commands that change the server's vaults, folders, settings, users or works,
// reveal a secret, repair, or register a bridge leave one line each in the event log with
// the account and the peer address (the analysis audits its repair itself).
constexpr std::array kRows = {
    // cvctl's verbs, in the order of its help.
    ControlCommand{.code = Op_SCGetServerName, .rights = 0, .verb = "servername", .help = "the server's name"},
    ControlCommand{.code = Op_SCLogin,
                   .rights = 0,
                   .ownConversation = true,
                   .verb = "login",
                   .help = "logs in and prints the rights it gave (attach, create)"},
    ControlCommand{.code = Op_SCGetVaultsInFolder,
                   .rights = 0,
                   .verb = "vaults",
                   .operands = "FOLDER",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "the vaults of a folder, e.g. \"<local>\\Vaults\" (exit 1 when there is no such folder)"},
    ControlCommand{.code = Op_SCGetSubFolders,
                   .rights = 0,
                   .verb = "folders",
                   .operands = "FOLDER",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "the sub-folders of a folder, e.g. \"<local>\" (exit 1 when there is no such folder)"},
    ControlCommand{.code = Op_SCDoesVaultExist,
                   .rights = 0,
                   .verb = "exists",
                   .operands = "VAULT",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "whether the vault exists (exit 1 when not)"},
    ControlCommand{.code = Op_SCGetVaultFolder,
                   .rights = 0,
                   .verb = "folder",
                   .operands = "VAULT",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "the folder that holds the vault"},
    ControlCommand{.code = Op_SCGetVaultInfo,
                   .rights = kAttach,
                   .verb = "info",
                   .operands = "VAULT NAME...",
                   .minOperands = 2,
                   .maxOperands = kAny,
                   .help = "values of the vault's settings file (Server, SQLDbName, FileVersion, VaultID); "
                           "Description: properties get"},
    ControlCommand{.code = Op_SCInstallVault,
                   .rights = kCreate,
                   .audit = "Install vault",
                   .subject = S::FirstText,
                   .verb = "install",
                   .operands = "VAULT [--set NAME=VALUE...]",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "installs a vault and its database; a bare name goes into <local>\\Vaults, else the only "
                           "root folder of <local>"},
    ControlCommand{.code = Op_SCGetProperties,
                   .rights = kAttach,
                   .verb = "properties",
                   .sub = "get",
                   .operands = "get VAULT KEY...",
                   .minOperands = 2,
                   .maxOperands = kAny,
                   .help = "reads or writes the vault's properties"},
    ControlCommand{.code = Op_SCSetProperties,
                   .rights = kCreate,
                   .audit = "Set vault properties",
                   .subject = S::TextAndKeys,
                   .verb = "properties",
                   .sub = "set",
                   .operands = "set VAULT --set KEY=VALUE...",
                   .minOperands = 1,
                   .maxOperands = 1},
    ControlCommand{.code = Op_SCRemoveVault,
                   .rights = kCreate,
                   .audit = "Remove vault",
                   .subject = S::FirstText,
                   .verb = "remove",
                   .operands = "VAULT",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "removes the vault"},
    ControlCommand{.code = Op_SCMoveArchive,
                   .rights = kCreate,
                   .audit = "Move archive",
                   .subject = S::FirstText,
                   .verb = "move-archive",
                   .operands = "VAULT N FOLDER",
                   .minOperands = 3,
                   .maxOperands = 3,
                   .help = "moves archive folder N (0-15) of the vault to FOLDER on the server's computer; the "
                           "vault's requests wait meanwhile"},
    ControlCommand{.code = Op_SCSetupReplicatedUsers,
                   .rights = kCreate,
                   .audit = "Set up replicated users",
                   .subject = S::FirstText,
                   .verb = "setup-users",
                   .operands = "VAULT",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "gives the vault own user lists (copied from the server's) to replicate"},
    ControlCommand{.code = Op_SCUpdateReplicatedUsers,
                   .rights = kAttach,
                   .audit = "Update replicated users",
                   .subject = S::FirstText,
                   .verb = "update-users",
                   .operands = "VAULT",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "fetches the vault's newest users file from another server and applies it"},
    ControlCommand{.code = Op_SCRemoveReplicatedUsers,
                   .rights = kCreate,
                   .audit = "Remove replicated users",
                   .subject = S::FirstText,
                   .verb = "remove-users",
                   .operands = "VAULT [--server-users]",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "removes the vault's users file; --server-users also its own user lists (the vault "
                           "goes back to the server's users)"},
    ControlCommand{.code = Op_SCGetLogFile,
                   .rights = kCreate,
                   .verb = "eventlog",
                   .help = "the server's event log, oldest first (time, level, code, source, routine, message)"},
    ControlCommand{.code = Op_SCAnalyze,
                   .rights = kCreate,
                   .ownConversation = true,
                   .verb = "analyse",
                   .operands = "VAULT [--repair]",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "checks the vault's archive folders (and repairs them)"},
    ControlCommand{.code = Op_SCArchiveTable1,
                   .rights = kCreate,
                   .audit = "Check job",
                   .subject = S::CheckJob,
                   .ownConversation = true,
                   .verb = "check",
                   .operands = "VAULT [--skip-missing]",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "checks the vault's archive folders against its database; each record as it comes"},
    // One verb for the five repairs: KIND picks the code (162 on).
    ControlCommand{.code = Op_SCArchiveTable2,
                   .rights = kCreate,
                   .audit = "Check job",
                   .subject = S::CheckJob,
                   .ownConversation = true,
                   .verb = "repair",
                   .operands = "KIND VAULT [--skip-missing]",
                   .minOperands = 2,
                   .maxOperands = 2,
                   .help = "the check, mending its findings: KIND index, dates, references, gzip or servers"},
    ControlCommand{.code = Op_SCGetSqlInfo,
                   .rights = kCreate,
                   .audit = "Read the SQL connection data",
                   .subject = S::FirstText,
                   .verb = "sqlinfo",
                   .operands = "VAULT [--show-password]",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "the vault's database connection data"},
    ControlCommand{.code = Op_SCSetSQLCredentials,
                   .rights = kCreate,
                   .audit = "Set the SQL account",
                   .subject = S::FirstText,
                   .verb = "sql-account",
                   .operands = "VAULT SQL-USER [--sql-password-fd N]",
                   .minOperands = 2,
                   .maxOperands = 2,
                   .help = "gives the vault the SQL account its database sessions use; the password goes into the "
                           "server's secret store"},
    ControlCommand{.code = Op_SCGetWorkIDs,
                   .rights = kCreate,
                   .verb = "works",
                   .operands = "[--mask M]",
                   .help = "the works: id, state, progress, name, last message"},
    ControlCommand{.code = Op_SCGetWorkData,
                   .rights = kCreate,
                   .verb = "work",
                   .operands = "ID",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "one work's data and its log"},
    ControlCommand{.code = Op_SCGetResolveData,
                   .rights = kCreate,
                   .verb = "question",
                   .operands = "ID",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "the question a suspended work asks"},
    ControlCommand{.code = Op_SCSetResolveData,
                   .rights = kCreate,
                   .audit = "Answer work",
                   .subject = S::WorkId,
                   .verb = "answer",
                   .operands = "ID BUTTON",
                   .minOperands = 2,
                   .maxOperands = 2,
                   .help = "answers it: ok, cancel, abort, retry, ignore, yes, no or the button's number"},
    ControlCommand{.code = Op_SCCancelWork,
                   .rights = kCreate,
                   .audit = "Cancel work",
                   .subject = S::WorkId,
                   .verb = "cancel-work",
                   .operands = "ID",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "cancels a work"},
    ControlCommand{.code = Op_SCDeleteWork,
                   .rights = kCreate,
                   .audit = "Delete work",
                   .subject = S::WorkId,
                   .verb = "delete-work",
                   .operands = "ID",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "forgets a finished (or still queued) work"},
    ControlCommand{.code = Op_SCUpgradeVault,
                   .rights = kCreate,
                   .audit = "Upgrade vault",
                   .subject = S::VaultId,
                   .verb = "upgrade",
                   .operands = "VAULT-ID [--follow] [--answer BUTTON]",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "starts the upgrade of the vault (its identifier); --follow shows its progress and log, "
                           "asks its questions and waits for its end"},
    ControlCommand{.code = Op_SCDoADSync,
                   .rights = kCreate,
                   .verb = "sync",
                   .operands = "VAULT [--follow] [--run-number N] [--scheduled]",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "starts the directory synchronisation of the vault (one run now, or --scheduled its "
                           "schedule); --follow shows the run's log and waits for its end"},
    ControlCommand{.code = Op_SCReloadReplicationSchedules,
                   .rights = kAttach,
                   .verb = "reload-replication",
                   .operands = "VAULT",
                   .minOperands = 1,
                   .maxOperands = 1,
                   .help = "reads the replicated vault's schedules and servers again from its database (after a "
                           "change there)"},
    ControlCommand{.code = Op_SCTestReplication,
                   .rights = kAttach,
                   .verb = "test-replication",
                   .operands = "VAULT SERVER-ID",
                   .minOperands = 2,
                   .maxOperands = 2,
                   .help = "whether the server can fetch the vault's files from the server of that id in the vault "
                           "database (a log-in; exit 1 when it cannot)"},
    ControlCommand{.code = Op_SCCallDbServer,
                   .rights = kCreate,
                   .verb = "call-db",
                   .operands = "VAULT-ID HEX",
                   .minOperands = 2,
                   .maxOperands = 2,
                   .help = "carries the bytes HEX to the database-server component registered for the vault (its "
                           "identifier) and prints its reply in hex"},

    // The commands without a verb, by code.
    ControlCommand{.code = Op_SCGetKeshdbFilePath, .rights = kCreate},
    ControlCommand{.code = Op_SCGetOldVaultsInFolder, .rights = 0},
    ControlCommand{.code = Op_SCGetValidPath, .rights = kCreate},
    ControlCommand{.code = Op_SCGetArchivePaths, .rights = kCreate},
    ControlCommand{.code = Op_SCGetFolderPath, .rights = kCreate},
    ControlCommand{.code = Op_SCRemoveFolder, .rights = kCreate, .audit = "Remove folder", .subject = S::FirstText},
    ControlCommand{.code = Op_SCCreateFolder, .rights = kCreate, .audit = "Create folder", .subject = S::FirstText},
    ControlCommand{.code = Op_SCClose, .rights = 0, .ownConversation = true},
    ControlCommand{.code = Op_SCGetDefaultCredentials, .rights = kCreate, .audit = "Read the default credentials"},
    ControlCommand{.code = Op_SCAddVaultListeners,
                   .rights = kCreate,
                   .audit = "Register a database-server bridge",
                   .subject = S::VaultCount},
    ControlCommand{.code = Op_SCGetDbServerCmd, .rights = 0},
    ControlCommand{.code = Op_SCReturnDbServerCmd, .rights = 0},
    ControlCommand{.code = Op_SCLoginIgnoreRights, .rights = 0, .ownConversation = true},
    ControlCommand{.code = Op_SCCallDbServerIgnoreRights, .rights = kAttach},
    ControlCommand{.code = Op_SCArchiveTable3,
                   .rights = kCreate,
                   .audit = "Check job",
                   .subject = S::CheckJob,
                   .ownConversation = true},
    ControlCommand{.code = Op_SCArchiveTable4,
                   .rights = kCreate,
                   .audit = "Check job",
                   .subject = S::CheckJob,
                   .ownConversation = true},
    ControlCommand{.code = Op_SCArchiveTable5,
                   .rights = kCreate,
                   .audit = "Check job",
                   .subject = S::CheckJob,
                   .ownConversation = true},
    ControlCommand{.code = Op_SCArchiveTable6,
                   .rights = kCreate,
                   .audit = "Check job",
                   .subject = S::CheckJob,
                   .ownConversation = true},
    ControlCommand{.code = Op_SCGetNonExistingGroups, .rights = kAttach},
    ControlCommand{.code = Op_SCADSyncStarted, .rights = kAttach},
};

// Every control command once: a code of the control range (117-170) that Operations.h
// names is in the table exactly once (the unassigned 119 and 145 are not).
constexpr bool eachCodeOnce() {
  // Runs through the codes rather than the rows, so a code that was forgotten is noticed as well
  // as one entered twice. Both ends are named constants; a command added beyond either end needs
  // the range moved, or its row makes the size test below fail.
  for (int32_t code = Op_SCGetKeshdbFilePath; code <= Op_SCADSyncStarted; ++code) {
    int count = 0;
    // Counts all matches instead of stopping at the first: a row copied from another with its code
    // left unchanged gives 2 for that code, and 0 for the one it was meant to have.
    for (const ControlCommand& row : kRows) count += row.code == code ? 1 : 0;
    // These two numbers must have no row at all. Giving one of them to a command means taking it
    // out of this test and lowering the 2 subtracted in the size test below.
    const bool unassigned = code == 119 || code == 145;
    if (count != (unassigned ? 0 : 1)) return false;
  }
  // Catches what the loop cannot see, a row whose code lies outside the range. The range 117 to
  // 170 has 54 codes, less the two unassigned ones makes 52 rows; once the loop has passed,
  // exactly 52 rows lie inside the range, so a 53rd must lie outside it.
  return kRows.size() == Op_SCADSyncStarted - Op_SCGetKeshdbFilePath + 1 - 2;
}
// Evaluated while compiling, so a missing, doubled or stray row stops the build. The look-up by
// code depends on it: the first row found is the only one, and the order of the rows is free to
// serve the help text.
static_assert(eachCodeOnce(), "each control command has exactly one row");

// Compares a row's optional text with a given one, where null counts as the empty text. The null
// test has to come first, because comparing a std::string with a null pointer is undefined. A row
// without a sub-command thus matches only an empty `b`, and a row with one never matches an empty
// `b`.
bool same(const char* a, const std::string& b) { return a ? b == a : b.empty(); }

}  // namespace

// A view of the constant table, not a copy. The rows last as long as the program, so the span, and
// pointers to its rows, may be kept without any ownership. Their order is the table's: the rows
// with a verb first, then those without.
std::span<const ControlCommand> ControlCommandTable::rows() { return kRows; }

// The pointer is to the table's own row and is never to be freed. A plain walk through the rows is
// enough for a table of this size, and it sets no condition on their order.
const ControlCommand* ControlCommandTable::find(int32_t code) {
  for (const ControlCommand& row : kRows)
    if (row.code == code) return &row;
  // Reached for the unassigned 119 and 145 and for numbers outside the control range, so callers
  // must test for null before using the row.
  return nullptr;
}

// Finds the row of a verb as typed, by exact, case-sensitive comparison of both words. For
// "properties" and "set" the `get` row comes first and fails on the sub-command, then the `set`
// row matches. With an empty `sub` neither matches, as the verb means nothing alone. Conversely
// "info" with any `sub` finds nothing, so a caller passes a second word here only for a verb that
// has sub-commands.
const ControlCommand* ControlCommandTable::findVerb(const std::string& verb, const std::string& sub) {
  // For `repair` the row found carries only the first of the five repair codes. The other four
  // have rows of their own without a verb, which this search passes over, so the code to send
  // cannot be taken from this row alone.
  for (const ControlCommand& row : kRows)
    if (row.verb && verb == row.verb && same(row.sub, sub)) return &row;
  // Null stands for an unknown verb as well as for a missing or wrong sub-command. A text from
  // subcommandsOf that is not empty shows that the verb exists and the second word was at fault.
  return nullptr;
}

// Gives the choices in table order, ready to be shown to a user. The result is empty both for a
// verb that has no sub-commands and for one that is unknown, so it cannot be used to test whether
// a verb exists.
std::string ControlCommandTable::subcommandsOf(const std::string& verb) {
  std::string subs;
  // The separator is chosen before anything is appended, so the first word gets none: for
  // "properties" the text grows from empty to "get" and then to "get|set". The std::string around
  // row.sub is needed, as two character pointers cannot be added.
  for (const ControlCommand& row : kRows)
    if (row.verb && row.sub && verb == row.verb) subs += (subs.empty() ? "" : "|") + std::string(row.sub);
  return subs;
}

// Builds the help list with one entry for each verb, in the order of the rows, so moving a row
// moves its line in the help. Rows of one verb are folded into a single entry, which holds only as
// long as they stand next to each other in the table.
std::vector<ControlVerbHelp> ControlCommandTable::verbHelp() {
  std::vector<ControlVerbHelp> entries;
  for (const ControlCommand& row : kRows) {
    // Commands without a verb have nothing a user could type, so they do not appear in the help
    // although they can be found by code.
    if (!row.verb) continue;
    // A row without operands, such as `servername`, leaves the pointer null, and a std::string
    // must not be built from null.
    const std::string operands = row.operands ? row.operands : "";
    // Looks at the last entry alone, not at all of them. If another verb's row were put between
    // `properties get` and `properties set`, the help would list `properties` twice, the second
    // time without a description.
    if (!entries.empty() && entries.back().verb == row.verb) {
      // For `properties` this gives "get VAULT KEY... | set VAULT --set KEY=VALUE...". Only the
      // operands are joined; a help text on a later row of the verb is dropped, so the first row
      // has to describe all of them, as the `get` row does with "reads or writes".
      entries.back().operands += " | " + operands;
      continue;
    }
    // The first row of a verb opens its entry and supplies the description; where it has none, the
    // description is empty rather than null.
    entries.push_back({row.verb, operands, row.help ? row.help : ""});
  }
  return entries;
}

// The right a command needs, for callers that have only its code. The value comes from the same
// row that describes the command elsewhere, so changing the row's `.rights` is enough to change
// the answer here.
int32_t giControlCommandRights(int32_t code) {
  const ControlCommand* row = ControlCommandTable::find(code);
  // The 0 has two meanings: a row that asks for no right, such as Op_SCGetServerName, and a code
  // without a row, such as 119. A caller that must tell them apart uses ControlCommandTable::find
  // and tests for null. Within the control range the compile-time check above makes sure that only
  // the two unassigned codes take the second path.
  return row ? row->rights : 0;
}
