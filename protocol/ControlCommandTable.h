// The control commands (117-170), one row each: the one place that says which right a
// command needs, whether and how the event log names it, and how the administrators'
// tool (cvctl) calls it. The server's rights check and audit (core/control/SCConnection)
// and cvctl's usage text, operand count, log-in decision and dispatch all read these
// rows; the server's handlers are listed by code in one list
// (core/control/ControlHandlers.cpp), and a row without a handler is refused there.
//
// Adding a command: its code in Operations.h, its row here, its handler in the class of
// its kind in core/control and its entry in ControlHandlers.cpp, its call in client/ControlClient (and for a cvctl
// verb its runner in cvctl, keyed by the same code). The rows' rights must be those the
// server has always demanded: a peer that ran a command yesterday must run it today.
//
// Row order is the order of cvctl's help: the rows with a verb first, in the order an
// administrator meets them, then the rest by code. Consecutive rows of one verb (its
// subcommands, "properties get" and "properties set") make one help entry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ControlRights.h"

// What an audited command's event-log line names after the command's audit name, read
// from the start of its arguments (never a password or a value).
enum class ControlAuditSubject : uint8_t {
  None,         // nothing
  FirstText,    // " 'TEXT'": the vault or folder, the first text of the arguments
  TextAndKeys,  // " 'VAULT' (KEY,KEY)": the vault and the names of the properties set
  WorkId,       // " ID": the work's id (int32)
  VaultId,      // " {GUID}": the vault's identifier (16 bytes)
  VaultCount,   // " for N vault(s)": the number of 16-byte vault ids
  CheckJob,     // " 'VAULT' (table N[, skipping missing folders])": int32 skip flag, then the vault
};

struct ControlCommand {
  static constexpr uint8_t kAnyCount = 255;  // maxOperands: no upper bound

  int32_t code;
  // The rights mask the command needs (every bit of it); 0: it runs without a log-in.
  int32_t rights = 0;
  // Its name in the event log's line of an administrative action; null: not audited.
  const char* audit = nullptr;
  ControlAuditSubject subject = ControlAuditSubject::None;
  // A conversation of its own after the argument blob (not the plain result and reply):
  // the client's generic call refuses these.
  bool ownConversation = false;
  // cvctl: the verb (null: none), its subcommand (null: none), the operands for the help
  // (the subcommand first; options a verb takes are shown there too), how many operands
  // follow the verb (after the subcommand), the help line (null for a subcommand's
  // second row, which joins the first's entry).
  const char* verb = nullptr;
  const char* sub = nullptr;
  const char* operands = nullptr;
  uint8_t minOperands = 0;
  uint8_t maxOperands = 0;
  const char* help = nullptr;
};

// One help entry of cvctl: a verb, its operands ("get ... | set ..." for subcommands),
// what it does.
struct ControlVerbHelp {
  std::string verb;
  std::string operands;
  std::string help;
};

class ControlCommandTable {
 public:
  // Every row, in help order.
  static std::span<const ControlCommand> rows();
  // The row of a command code; null for a code that is no control command.
  static const ControlCommand* find(int32_t code);
  // The row of a cvctl verb and its subcommand (empty for a verb without one); null when
  // there is none.
  static const ControlCommand* findVerb(const std::string& verb, const std::string& sub);
  // The subcommands of a verb joined by "|" ("get|set"); empty for a verb without any.
  static std::string subcommandsOf(const std::string& verb);
  // cvctl's help entries, in row order.
  static std::vector<ControlVerbHelp> verbHelp();
};
