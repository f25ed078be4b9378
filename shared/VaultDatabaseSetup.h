// The database connection data of a newly installed vault, as the vault tool and the
// control connection's install make it, so that the vault is usable at once: log-ins
// are handed its SQL account, and the server opens its database on first use.
//
// Made here: the settings file "<vault folder>/<vault>.keshdb" ([General] Server,
// SQLDbName, FileVersion 9.0, VaultID; written whole and renamed into place), the vault
// key's default value naming it, and the vault's SQL account. A vault on SQLite (no
// database server) reaches its file without an account, but its log-ins hand one out:
// without an account of its own, one is made, "corvane-<vault>" with a random password
// in the secret store. A vault on a database server needs the account that server
// knows; none given is refused before anything is written.
#pragma once

#include <string>

#include "platform/Types.h"

struct VaultDatabaseSetup {
  std::string vault;        // the vault's name
  std::string vaultFolder;  // its folder (absolute)
  std::string vaultId;      // its id as in the vault key (GUID text without braces)
  std::string server;       // database server; empty: SQLite in the vault folder
  std::string database;     // database name; empty: "<vault>.sqlite"
  std::string sqlUser;      // the SQL account; empty: made for SQLite, refused otherwise
  std::string sqlPassword;  // its password (wiped by the caller)
  // True: a vault installed now, which gets a database of its own. False: the ending of
  // an install that a stop cut off, whose database, when there is one, may be its own
  // already (it is when the folder's settings file names this vault's id).
  bool newInstall = true;
};

// A vault on SQLite never takes a database that another vault left in its folder: the
// removal of a vault keeps its folder, its settings file and its database (it deletes
// the archive folders only), and that database lists versions whose files the removal
// deleted. Such a database (with its journal files) is set aside under its name with
// ".removed-<UTC time>" added, kept for the record, and `setAside` (when given) gets a
// sentence that says so, for the caller's log.
//
// S_OK; E_INVALIDARG with `problem` saying what is missing; the failing step's code
// with `problem` naming the step (never a password). Steps done before a failure stay:
// the caller removes the vault.
HRESULT ghSetUpVaultDatabase(const VaultDatabaseSetup& setup, std::string& problem, std::string* setAside = nullptr);
