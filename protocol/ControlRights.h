// The rights of the control connection. Which command needs which is a column of the
// control command table (ControlCommandTable.h), which the server checks (SCConnection)
// and the administrators' tool (cvctl) asks before it logs in.
//
// A control log-in gives the attach right for an account on the server's `CanAttachTo`
// lists and both rights for one on `CanCreate`. Only rights open commands: a log-in that
// gives none (159, "ignore the rights", of an account on neither list) opens nothing a
// connection without a log-in could not run.
//
// Commands that another server of a vault sends (169 names not known, 170 a directory
// synchronisation started there) need the attach right: that server logs in with 136
// (its service account's Kerberos ticket), which is refused unless the account is on a
// list, so the peer servers' service accounts belong on `CanAttachTo` of every server of
// the vault (or on `CanCreate`).
#pragma once

#include <cstdint>

inline constexpr int32_t kControlAttachRight = 1;
inline constexpr int32_t kControlCreateRight = 2;

// The rights mask command `code` needs (every bit of it), its row's; 0: none, the command
// runs without a log-in (also a code that is no control command).
int32_t giControlCommandRights(int32_t code);
