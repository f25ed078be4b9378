// The catalogue of the settings that the configuration program, the setup wizard, the
// server and its tools share: one entry per registry value, with its key, name, type,
// default, bounds, named bits, the rule that says when the server sees a new value, and
// whether the configuration program's privileged road may write it. The entries' value
// names are spelled here and nowhere else in the programs; readers and writers go
// through the typed access below, so a writer and a reader cannot disagree on a name,
// a type or a default.
//
// Keys are given relative to a root (the server key or the product key, RegistryKeys.h)
// as patterns: names separated by "\", "*" standing for one name (a vault's or a
// computer's), a final "**" for one name or more. "" is the root key itself. An entry
// may live in several keys (the account lists, the directory settings of the server and
// of each vault); its value name, type and rules are the same in each.
//
// When the server sees a changed value (Freshness):
//   - kAtStart:    read once when the service starts; a change needs a restart.
//                  ServerPort, the notification bounds (MaxClients, MaxClientsPerAddress,
//                  MaxSubscriptions, MaxQueuedEvents, SendTimeout).
//   - kOnNotice:   kept by the service until the settings-changed notice (SIGHUP, sent
//                  by the configuration program after each Apply). UseEncryption.
//   - kOnEachUse:  read again each time it is used: every other entry here (the connect
//                  types, the account lists, the directory and database accounts, the
//                  administrator, SendInterval at each send cycle, the root folders and
//                  the backup record).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"
#include "platform/Types.h"

namespace settings {

enum class Freshness { kAtStart, kOnNotice, kOnEachUse };
enum class ValueKind { kDword, kString, kMultiString, kBinary };
// Below which key the entry's key patterns are.
enum class Root { kServer, kProduct };
// What the configuration program's privileged road may do with the entry: nothing,
// set or remove the value, or that and remove those of the entry's keys whose pattern
// ends with "**" (the folder tree), with all below them.
enum class Road { kNone, kWrite, kWriteRemoveKey };

// What the typed reads (guiReadDwordOr, guiReadMachineDwordOr) make of a stored kDword
// outside the entry's bounds:
//   - kDefault:   the entry's default (below the minimum and above the maximum alike);
//   - kMaxAbove:  the default below the minimum, the maximum above it;
//   - kMinBelow:  the minimum below it; above the maximum the value as stored (the
//                 maximum bounds the configuration program's writes only).
enum class OutOfBounds { kDefault, kMaxAbove, kMinBelow };

struct NamedBit {
  const char* name;
  DWORD mask;
};

struct Setting {
  Root root;
  const char* const* keys;  // key patterns, ending with a null pointer
  const char* value;        // the value name ("" is the key's default value)
  ValueKind kind;
  DWORD defaultValue;  // for kDword
  DWORD min;           // kDword bounds a write must keep
  DWORD max;
  std::span<const NamedBit> bits;  // when not empty, a kDword may hold only these bits
  Freshness freshness;
  Road road;
  OutOfBounds outOfBounds = OutOfBounds::kDefault;  // what a typed read makes of a value outside the bounds
};

// ---- Connect types (DefaultConnectType of the server key, ConnectType of a vault key) ----
// A login by an SSPI exchange with the client (operations 101 and 108) is allowed.
inline constexpr DWORD kConnectSspi = 0x01;
// Own users may be added and their passwords changed (the add-user request).
inline constexpr DWORD kConnectAddOwnUsers = 0x02;
// The login kinds: the product's own users, system accounts, directory (LDAP) users.
inline constexpr DWORD kConnectOwn = 0x04;
inline constexpr DWORD kConnectWindows = 0x08;
inline constexpr DWORD kConnectLdap = 0x10;
// Clients log in with the account they run as, without asking (system accounts only;
// remembered in the value while another kind is chosen).
inline constexpr DWORD kConnectAutomatic = 0x20;
// The bits that choose the login kind.
inline constexpr DWORD kConnectKindMask = kConnectOwn | kConnectWindows | kConnectLdap;
// The combinations the configuration program and the setup wizard write for each kind.
inline constexpr DWORD kConnectTypeOwnUsers = kConnectOwn | kConnectAddOwnUsers;  // 0x06
inline constexpr DWORD kConnectTypeSystem = kConnectWindows | kConnectSspi;       // 0x09
inline constexpr DWORD kConnectTypeDirectory = kConnectLdap;                      // 0x10

// The log-in kind a connect type chooses, by its kind bits (kConnectKindMask): own users
// and system accounts together when both bits are set (which of them answers a user is
// the caller's rule), else own users, system accounts or directory users, the first bit
// that is set in that order; none when no kind bit is set. Every reader of a connect
// type (the server's log-in requests, the configuration program, the setup wizard) asks
// here.
enum class ConnectKind { kNone, kOwn, kOwnAndWindows, kWindows, kDirectory };
constexpr ConnectKind geConnectKind(DWORD connectType) {
  const bool own = (connectType & kConnectOwn) != 0, windows = (connectType & kConnectWindows) != 0;
  if (own && windows) return ConnectKind::kOwnAndWindows;
  if (own) return ConnectKind::kOwn;
  if (windows) return ConnectKind::kWindows;
  if ((connectType & kConnectLdap) != 0) return ConnectKind::kDirectory;
  return ConnectKind::kNone;
}

inline constexpr NamedBit kConnectBits[] = {
    {"sspi", kConnectSspi}, {"add-own-users", kConnectAddOwnUsers}, {"own", kConnectOwn}, {"windows", kConnectWindows},
    {"ldap", kConnectLdap}, {"automatic", kConnectAutomatic},
};

// ---- Key patterns ----
inline constexpr const char* kAtRoot[] = {"", nullptr};
inline constexpr const char* kAtServerAndVaults[] = {"", "Vaults\\*", nullptr};
inline constexpr const char* kAtVault[] = {"Vaults\\*", nullptr};
inline constexpr const char* kAtNotifications[] = {"Notifications", nullptr};
// The names of sub-keys that readers also open by name (below a vault's key or the
// server key), and "Vaults\*" (a vault's key) that the patterns below them start with.
inline constexpr char kOwnUsersKeyName[] = "VelloranUsers";
inline constexpr char kWindowsUsersKeyName[] = "WinUsers";
inline constexpr char kAVaultKey[] = "Vaults\\*";
// Below the server key: the secrets a write under way (a user's password, a removal of
// users or of a vault) means to name or to delete, one value each, named by the secret's
// name (SecretReferences.h). These values name nothing: the clean-up never counts them.
inline constexpr char kPendingSecretsKeyName[] = "SecretsPending";

// Joins names to a key pattern at compile time ("a", "b" -> "a\b"), so each name of a
// key is spelled once.
template <const char*... parts>
struct JoinedKey {
  static constexpr auto make() {
    constexpr const char* list[] = {parts...};
    constexpr size_t size = (std::char_traits<char>::length(parts) + ... + 0) + sizeof...(parts);
    std::array<char, size> out{};
    size_t at = 0;
    for (size_t i = 0; i < sizeof...(parts); ++i) {
      if (i) out[at++] = '\\';
      for (const char* p = list[i]; *p; ++p) out[at++] = *p;
    }
    return out;
  }
  static constexpr std::array text = make();
};

inline constexpr const char* kAtOwnUsers[] = {kOwnUsersKeyName, JoinedKey<kAVaultKey, kOwnUsersKeyName>::text.data(),
                                              nullptr};
inline constexpr const char* kAtDirectory[] = {"LdapUsers", "Vaults\\*\\LdapUsers", nullptr};
inline constexpr const char* kAtAccountLists[] = {kWindowsUsersKeyName, "CanCreate", "CanAttachTo",
                                                  JoinedKey<kAVaultKey, kWindowsUsersKeyName>::text.data(), nullptr};
inline constexpr const char* kAtFolders[] = {"Computers", "Computers\\*", "Computers\\*\\**", nullptr};
inline constexpr const char* kAtComputer[] = {"Computers\\*", nullptr};
inline constexpr const char* kAtFolder[] = {"Computers\\*\\**", nullptr};
inline constexpr const char* kAtBackup[] = {"BackupSettings", nullptr};

// ---- Entries ----
// clang-format off
// The login kinds of vaults that use the server-wide users, and of one vault.
inline constexpr Setting kDefaultConnectType{Root::kServer, kAtRoot, "DefaultConnectType", ValueKind::kDword, 0, 0, 0x3F, kConnectBits, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kConnectType{Root::kServer, kAtVault, "ConnectType", ValueKind::kDword, 0, 0, 0x3F, kConnectBits, Freshness::kOnEachUse, Road::kWrite};
// 0: the vault has its own users, directory settings and lists; else the server's count.
inline constexpr Setting kUseDefaultUsers{Root::kServer, kAtVault, "UseDefaultUsers", ValueKind::kDword, 1, 0, 1, {}, Freshness::kOnEachUse, Road::kWrite};
// A vault's folder (its key's default value).
inline constexpr Setting kVaultFolder{Root::kServer, kAtVault, "", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
// The database account (name, and the secret's name of its password).
inline constexpr Setting kSqlUsername{Root::kServer, kAtServerAndVaults, "SqlUsername", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kSqlPasswordName{Root::kServer, kAtServerAndVaults, "SqlPWGuid", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
// The TCP port of the file protocol.
inline constexpr Setting kServerPort{Root::kServer, kAtRoot, "ServerPort", ValueKind::kDword, 3030, 1, 65534, {}, Freshness::kAtStart, Road::kNone};
// Seconds between two sends of pending notifications (the server waits at least 1).
inline constexpr Setting kSendInterval{Root::kServer, kAtNotifications, "SendInterval", ValueKind::kDword, 5, 1, 100, {}, Freshness::kOnEachUse, Road::kWrite, OutOfBounds::kMinBelow};
// The notification bounds; 0 or missing is the default.
inline constexpr Setting kMaxClients{Root::kServer, kAtNotifications, "MaxClients", ValueKind::kDword, 256, 1, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kMaxClientsPerAddress{Root::kServer, kAtNotifications, "MaxClientsPerAddress", ValueKind::kDword, 32, 1, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kMaxSubscriptions{Root::kServer, kAtNotifications, "MaxSubscriptions", ValueKind::kDword, 256, 1, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kMaxQueuedEvents{Root::kServer, kAtNotifications, "MaxQueuedEvents", ValueKind::kDword, 4096, 1, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kSendTimeout{Root::kServer, kAtNotifications, "SendTimeout", ValueKind::kDword, 5, 1, 60, {}, Freshness::kAtStart, Road::kNone, OutOfBounds::kMaxAbove};
// File requests of archive type 0 read their header encrypted (product key; on by default).
inline constexpr Setting kUseEncryption{Root::kProduct, kAtRoot, "UseEncryption", ValueKind::kDword, 1, 0, 1, {}, Freshness::kOnNotice, Road::kNone};
// The administrator of the own users.
inline constexpr Setting kAdministrator{Root::kServer, kAtOwnUsers, "Admin", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
// The directory (LDAP) settings.
inline constexpr Setting kDirectoryServer{Root::kServer, kAtDirectory, "Server", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kDirectoryPort{Root::kServer, kAtDirectory, "Port", ValueKind::kDword, 389, 1, 65535, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kDirectoryUsername{Root::kServer, kAtDirectory, "Username", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kDirectoryUserContext{Root::kServer, kAtDirectory, "UserContext", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kDirectoryContexts{Root::kServer, kAtDirectory, "Contexts", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kDirectoryUserPrefix{Root::kServer, kAtDirectory, "UserPrefix", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kDirectoryPasswordName{Root::kServer, kAtDirectory, "PWGuid", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kDirectoryAllowPlainBind{Root::kServer, kAtDirectory, "AllowPlainBind", ValueKind::kDword, 0, 0, 1, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kDirectoryStartTls{Root::kServer, kAtDirectory, "StartTls", ValueKind::kDword, 1, 0, 2, {}, Freshness::kOnEachUse, Road::kWrite};
// The account lists (see AccountLists.h for what their entries name).
inline constexpr Setting kUsersList{Root::kServer, kAtAccountLists, "UsersList", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kLocalGroupsList{Root::kServer, kAtAccountLists, "LocalGroupsList", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kGroupsList{Root::kServer, kAtAccountLists, "GroupsList", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
// The registered root folders and the share accounts of the computers.
inline constexpr Setting kFolders{Root::kServer, kAtFolders, "Folders", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWriteRemoveKey};
inline constexpr Setting kComputerUsername{Root::kServer, kAtComputer, "Username", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kComputerPasswordName{Root::kServer, kAtComputer, "PWGuid", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kFolderPath{Root::kServer, kAtFolder, "", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWriteRemoveKey};
inline constexpr Setting kFolderVaults{Root::kServer, kAtFolder, "Vaults", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWriteRemoveKey};
// The settings backup: its record (BackupSettingsRecord.h), the vaults it covers and the
// secret's name of its share password.
inline constexpr Setting kBackupRecord{Root::kServer, kAtBackup, "Settings", ValueKind::kBinary, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kBackupVaults{Root::kServer, kAtBackup, "Vaults", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// Counts the record's changes, so a server sees a record that another one wrote.
inline constexpr Setting kBackupUpdateCount{Root::kServer, kAtBackup, "UpdateCount", ValueKind::kDword, 0, 0, 0xFFFFFFFF, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kBackupPasswordName{Root::kServer, kAtBackup, "PWGuid", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};

// ---- The server's own tuning, schedules and log-in switches (read by the service) ----
// Keys of this section: the product key's Cryptography (the ciphers), the server key's
// GlobalCatalog (the directory the log-in listings search), a vault's UserCache (one
// value per user name: the domain the user logged in from) and ArchiveTable (the 16
// archive roots, ArchiveTable0 ... ArchiveTablef, see gzArchiveTableValue).
inline constexpr const char* kAtCryptography[] = {"Cryptography", nullptr};
inline constexpr const char* kAtGlobalCatalog[] = {"GlobalCatalog", nullptr};
inline constexpr const char* kAtDirectoryAndCatalog[] = {"LdapUsers", "Vaults\\*\\LdapUsers", "GlobalCatalog", nullptr};
inline constexpr const char* kAtUserCache[] = {"Vaults\\*\\UserCache", nullptr};
inline constexpr const char* kAtArchiveTable[] = {"Vaults\\*\\ArchiveTable", nullptr};
// The word that the name of every value holding a secret's name ends with (PWGuid,
// SqlPWGuid): the settings backup keeps those values out of its text.
inline constexpr const char* kSecretNameWord = "PWGuid";
// The connection tuning, read when the server object is made (a change needs a restart).
// Each is used only when it is there; 0 keeps the default where the comment says so.
inline constexpr Setting kEventLogLevel{Root::kServer, kAtRoot, "EventLogLevel", ValueKind::kDword, 0, 0, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kListenThreads{Root::kServer, kAtRoot, "ListenThreads", ValueKind::kDword, 10, 0, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
// 0 keeps the default.
inline constexpr Setting kMaxConnectionThreads{Root::kServer, kAtRoot, "MaxConnectionThreads", ValueKind::kDword, 1024, 1, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
// Below 64 keeps the default.
inline constexpr Setting kConnectionThreadStackKB{Root::kServer, kAtRoot, "ConnectionThreadStackKB", ValueKind::kDword, 256, 64, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kMaxConnectionsPerAddress{Root::kServer, kAtRoot, "MaxConnectionsPerAddress", ValueKind::kDword, 64, 0, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kMaxPendingDataSockets{Root::kServer, kAtRoot, "MaxPendingDataSockets", ValueKind::kDword, 128, 0, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
// 0 keeps the default; above 3600 counts as 3600.
inline constexpr Setting kHeaderTimeoutSeconds{Root::kServer, kAtRoot, "HeaderTimeoutSeconds", ValueKind::kDword, 60, 1, 3600, {}, Freshness::kAtStart, Road::kNone, OutOfBounds::kMaxAbove};
// 0 keeps the default.
inline constexpr Setting kMaxWaitingConnections{Root::kServer, kAtRoot, "MaxWaitingConnections", ValueKind::kDword, 16384, 1, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
// The UDP port of the broadcast answers; missing: the file protocol's port (ServerPort).
inline constexpr Setting kBroadcastPort{Root::kServer, kAtRoot, "BroadcastPort", ValueKind::kDword, 0, 0, 65534, {}, Freshness::kAtStart, Road::kNone};
// The message language of the server's texts (product key; "GB" when missing), and the
// one a user chose (read below HKEY_CURRENT_USER when no language is given).
inline constexpr Setting kDefaultLanguage{Root::kProduct, kAtRoot, "DefaultLanguage", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kLanguage{Root::kProduct, kAtRoot, "Language", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
// The folder of the server's own log files (an absolute path; HKEY_LOCAL_MACHINE, else
// HKEY_CURRENT_USER), looked for each time a log file is opened.
inline constexpr Setting kLogFolder{Root::kServer, kAtRoot, "LogFolder", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// 1 keeps Nagle's algorithm on; the machine policy key's value counts first when it is
// there. Kept from its first use until the settings-changed notice.
inline constexpr Setting kDisableWriteThrough{Root::kServer, kAtRoot, "DisableWriteThrough", ValueKind::kDword, 0, 0, 1, {}, Freshness::kOnNotice, Road::kNone};
// A vault's identity (a bare GUID text) and its database's version ("9.0"), written by
// the vault's installation and the upgrade. The identity is kept per vault name until the
// vault is installed or removed again.
inline constexpr Setting kVaultID{Root::kServer, kAtVault, "VaultID", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kFileVersion{Root::kServer, kAtVault, "FileVersion", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// Written with a vault's key by the server's install of the vault and removed once the
// vault's database is made, just before the vault's installed event: a vault whose key
// holds it is not listed by the server (its start opens no database and sets up no
// service for it). A key without it (an install by the vault tool, or an older one) is
// complete.
inline constexpr Setting kInstallPending{Root::kServer, kAtVault, "InstallPending", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// Written to a vault's key by the removal of the vault (IZLControl::RemoveVault) before
// anything is deleted, and gone with the key once its archive folders are: a vault whose
// key holds it is not served (not listed, its file requests refused), and the server's
// next start ends a removal that a stop or a kill cut off (its folders, then its key).
inline constexpr Setting kRemovePending{Root::kServer, kAtVault, "RemovePending", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// The archive roots of a vault: the values ArchiveTable0 ... ArchiveTablef (this entry's
// name and the root's number in lower-case hexadecimal, gzArchiveTableValue).
inline constexpr Setting kArchiveTable{Root::kServer, kAtArchiveTable, "ArchiveTable", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// Replication: the tries of one download (missing: written as 2 to the vault's key), the
// threads of the server queue (below 2: none; made with the queue), whether thumbnails
// go with the files, and whether the vault is replicated (a DWORD, or a text whose number
// counts; missing: no).
inline constexpr Setting kRetriesCount{Root::kServer, kAtVault, "RetriesCount", ValueKind::kDword, 2, 0, 0xFFFFFFFF, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kReplicationThreads{Root::kServer, kAtRoot, "ReplicationThreads", ValueKind::kDword, 10, 0, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
// Seconds one step of a transfer from another server of a vault (the connection, a word,
// a piece of data) may take before the transfer fails (0 keeps the default; above 3600
// counts as 3600; read at each transfer).
inline constexpr Setting kPeerTransferTimeoutSeconds{Root::kServer, kAtRoot, "PeerTransferTimeoutSeconds", ValueKind::kDword, 60, 1, 3600, {}, Freshness::kOnEachUse, Road::kNone, OutOfBounds::kMaxAbove};
inline constexpr Setting kReplicateThumbnail{Root::kServer, kAtVault, "ReplicateThumbnail", ValueKind::kDword, 1, 0, 1, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kReplicate{Root::kServer, kAtVault, "Replicate", ValueKind::kDword, 0, 0, 1, {}, Freshness::kOnEachUse, Road::kNone};
// Seconds the connect-type request waits for the client's record (1 ... 3599; read once).
inline constexpr Setting kGetConnectTypeTimeoutOverride{Root::kServer, kAtRoot, "GetConnectTypeTimeoutOverride", ValueKind::kDword, 3, 1, 3599, {}, Freshness::kAtStart, Road::kNone};
// The folder from which the move-file request may take files; none when missing.
inline constexpr Setting kMoveFileDropFolder{Root::kServer, kAtRoot, "MoveFileDropFolder", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// Schedules, read when a vault's scheduler is made (the service's start, a vault's
// installation); a vault's own values are read as the vault's properties (its key's
// value, else its settings file's). The compressor's: the vault's, else the machine
// policy key's when its Compression is 1, else the server key's ("off" when none). The
// cleaner's: the vault's ("0 3 *" when none).
inline constexpr Setting kCompression{Root::kServer, kAtRoot, "Compression", ValueKind::kDword, 0, 0, 1, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kCompressionSchedule{Root::kServer, kAtServerAndVaults, "CompressionSchedule", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kCleanerSchedule{Root::kServer, kAtVault, "CleanerSchedule", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
// The clean-up of version backups: its schedule per vault ("0,15,30,45 * *" when missing),
// whether it runs at all (0: not started), whether its failures are logged (1; read once),
// and when it last ran in the vault (written by it).
inline constexpr Setting kArchiveFileBackupCleanupSchedule{Root::kServer, kAtVault, "ArchiveFileBackupCleanupSchedule", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kRunArchiveFileBackupCleanupThread{Root::kServer, kAtRoot, "RunArchiveFileBackupCleanupThread", ValueKind::kDword, 1, 0, 1, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kLogArchiveFileBackupCleanupErrors{Root::kServer, kAtRoot, "LogArchiveFileBackupCleanupErrors", ValueKind::kDword, 0, 0, 1, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kLastBackupCleanupTimeUTC{Root::kServer, kAtVault, "LastBackupCleanupTimeUTC", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// The log of archive reads: on (missing: on), its reload of the users' cache at a log-in,
// the queue's bound in records and the flush at the stop in seconds (0: the default; read
// at the first use after the start).
inline constexpr Setting kEnableGetLog{Root::kServer, kAtRoot, "EnableGetLog", ValueKind::kDword, 1, 0, 1, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kEnableGetLog_RefreshCacheOnLogin{Root::kServer, kAtRoot, "EnableGetLog_RefreshCacheOnLogin", ValueKind::kDword, 1, 0, 1, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kGetLogQueueLimit{Root::kServer, kAtRoot, "GetLogQueueLimit", ValueKind::kDword, 100000, 1, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kGetLogStopFlushSeconds{Root::kServer, kAtRoot, "GetLogStopFlushSeconds", ValueKind::kDword, 10, 1, 3600, {}, Freshness::kAtStart, Road::kNone};
// The bound of the archive move's wait for running holders, in seconds (at most 3600).
inline constexpr Setting kArchiveMoveWaitSeconds{Root::kServer, kAtRoot, "ArchiveMoveWaitSeconds", ValueKind::kDword, 30, 0, 3600, {}, Freshness::kOnEachUse, Road::kNone, OutOfBounds::kMaxAbove};
// Directory synchronisation lets only enabled system accounts in (not 0; read once).
inline constexpr Setting kCheckWinUserAccEnabledStatus{Root::kServer, kAtRoot, "CheckWinUserAccEnabledStatus", ValueKind::kDword, 0, 0, 1, {}, Freshness::kAtStart, Road::kNone};
// Token log-ins: Kerberos on, Kerberos alone, the service's principal, and its keytab
// (kept from the first token log-in; the directory's realm look-ups read the keytab at
// each use). UseDomainUser: the service logs in to the directory as its own domain user.
inline constexpr Setting kEnableKerberosSupport{Root::kServer, kAtRoot, "EnableKerberosSupport", ValueKind::kDword, 0, 0, 1, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kUseOnlyKerberos{Root::kServer, kAtRoot, "UseOnlyKerberos", ValueKind::kDword, 0, 0, 1, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kDomainUserSPN{Root::kServer, kAtRoot, "DomainUserSPN", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kKerberosKeytab{Root::kServer, kAtRoot, "KerberosKeytab", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kUseDomainUser{Root::kServer, kAtRoot, "UseDomainUser", ValueKind::kDword, 0, 0, 1, {}, Freshness::kOnEachUse, Road::kNone};
// The directory's address (an LDAP URI; missing or empty: made from Server and Port) and
// the time-out of its operations in seconds (1 ... 3600, else 30), for the log-in
// directory and the global catalog alike.
inline constexpr Setting kDirectoryUri{Root::kServer, kAtDirectoryAndCatalog, "Uri", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kDirectoryTimeoutSeconds{Root::kServer, kAtDirectoryAndCatalog, "TimeoutSeconds", ValueKind::kDword, 30, 1, 3600, {}, Freshness::kOnEachUse, Road::kWrite};
// The global catalog's bind account (name, and the secret's name of its password), a bind
// by the service's Kerberos ticket instead (not 0), and its domain map ("domain=base DN").
inline constexpr Setting kGlobalCatalogUsername{Root::kServer, kAtGlobalCatalog, "Username", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kGlobalCatalogPasswordName{Root::kServer, kAtGlobalCatalog, "PWGuid", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kGlobalCatalogKerberosBind{Root::kServer, kAtGlobalCatalog, "KerberosBind", ValueKind::kDword, 0, 0, 1, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kGlobalCatalogDomains{Root::kServer, kAtGlobalCatalog, "Domains", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
// The domain controllers to ask first, "domain=host" each.
inline constexpr Setting kDomainControllers{Root::kServer, kAtRoot, "DomainControllers", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// The sockets: sends wait for writability first, buffer sizes follow the data, and their
// multiplier (above 30: 20); read at the first use after the start.
inline constexpr Setting kEnableSendSelect{Root::kServer, kAtRoot, "EnableSendSelect", ValueKind::kDword, 0, 0, 1, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kAdjustBufSize{Root::kServer, kAtRoot, "AdjustBufSize", ValueKind::kDword, 1, 0, 1, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kBufferSizeMultiplier{Root::kServer, kAtRoot, "BufferSizeMultiplier", ValueKind::kDword, 20, 0, 30, {}, Freshness::kAtStart, Road::kNone};
// File data is encrypted (product key), and its key renewed after this many hours (0:
// never); read at the first use after the start.
inline constexpr Setting kUseEncryptionFileTransfer{Root::kProduct, kAtRoot, "UseEncryptionFileTransfer", ValueKind::kDword, 1, 0, 1, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kKeyChangeFrequency{Root::kProduct, kAtRoot, "KeyChangeFrequency", ValueKind::kDword, 6, 0, 0xFFFFFFFF, {}, Freshness::kAtStart, Road::kNone};
// The ciphers (product key's Cryptography): the old exchange and the data checksum are
// kept until the settings-changed notice; AES-128 instead of 256 is read once.
inline constexpr Setting kUseOldCrypt{Root::kProduct, kAtCryptography, "UseOldCrypt", ValueKind::kDword, 0, 0, 1, {}, Freshness::kOnNotice, Road::kNone};
inline constexpr Setting kUseChecksum{Root::kProduct, kAtCryptography, "UseChecksum", ValueKind::kDword, 1, 0, 1, {}, Freshness::kOnNotice, Road::kNone};
inline constexpr Setting kUseAES128{Root::kProduct, kAtCryptography, "UseAES128", ValueKind::kDword, 0, 0, 1, {}, Freshness::kAtStart, Road::kNone};
// Removing cold-stored files updates the replication (anything but a readable 0: on;
// read once).
inline constexpr Setting kUpdateReplication_ColdStoreDelete{Root::kServer, kAtRoot, "UpdateReplication_ColdStoreDelete", ValueKind::kDword, 1, 0, 1, {}, Freshness::kAtStart, Road::kNone};
// Cold storage of a vault (kOnEachUse): the media folders this server's administrator
// registered for it (REG_MULTI_SZ, one folder each). A restore, a heal and a run touch
// only a schema's media folder that is one of them, whatever the vault database's
// schemas say. And the day (REG_SZ "YYYY-MM-DD", UTC) before which the vault's records
// may lack a digest: a record without one is restored only when it was completed before
// that day and has the size -1 that records made before digests have; unset, never.
// Neither is written by the configuration program's privileged road.
inline constexpr Setting kColdStorageMedia{Root::kServer, kAtVault, "ColdStorageMedia", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kColdStorageUncheckedBefore{Root::kServer, kAtVault, "ColdStorageUncheckedBefore", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// The folder of the service's systemd unit (after the CORVANE_UNIT_DIR variable).
inline constexpr Setting kSystemdUnitDirectory{Root::kServer, kAtRoot, "SystemdUnitDirectory", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};

// ---- Values the configuration program and the setup wizard write ----
// The server's values of this section are read as their comments say; the hand-off tree
// (InstallSettings) is never read by the server: the setup's apply step reads it once
// (kOnEachUse: each apply reads it again) and removes it.
// Which key of a pattern list a writer means (gzSettingKey's index): the account lists
// (kAtAccountLists) of the server's system-account log-ins, of who may create and who
// may attach vaults, and of a vault's own log-ins; the server's or a vault's own users
// (kAtOwnUsers) and directory settings (kAtDirectory).
inline constexpr size_t kListsOfLogIns = 0;
inline constexpr size_t kListsOfCreate = 1;
inline constexpr size_t kListsOfAttach = 2;
inline constexpr size_t kListsOfVaultLogIns = 3;
inline constexpr size_t kOfServer = 0;
inline constexpr size_t kOfVault = 1;
inline constexpr const char* kAtInstallRootFolder[] = {"InstallSettings\\RootFolder", nullptr};
inline constexpr const char* kAtInstallAdmin[] = {"InstallSettings\\Admin", nullptr};
inline constexpr const char* kAtInstallAccess[] = {"InstallSettings\\CVAccess", nullptr};
inline constexpr const char* kAtInstallLoginType[] = {"InstallSettings\\LoginType", nullptr};
inline constexpr const char* kAtInstallSystemAccounts[] = {"InstallSettings\\WinSettings", nullptr};
inline constexpr const char* kAtInstallDirectory[] = {"InstallSettings\\LdapSettings", nullptr};
inline constexpr const char* kAtInstallSql[] = {"InstallSettings\\SQL", nullptr};
// The product's name (the product key's default value; the configuration program's title).
inline constexpr Setting kProductName{Root::kProduct, kAtRoot, "", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// The installation folder (the product key; its "Data" is the default root folder).
inline constexpr Setting kLocation{Root::kProduct, kAtRoot, "Location", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
// The vault's database server ("(local)" or empty: a database of this computer).
inline constexpr Setting kVaultServer{Root::kServer, kAtVault, "Server", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// The global catalog (directory/GlobalCatalog.h), set by cvsetup directory; read at each
// look-up. Its StartTls and AllowPlainBind mean what the directory keys' do.
inline constexpr Setting kGlobalCatalogStartTls{Root::kServer, kAtGlobalCatalog, "StartTls", ValueKind::kDword, 1, 0, 2, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kGlobalCatalogAllowPlainBind{Root::kServer, kAtGlobalCatalog, "AllowPlainBind", ValueKind::kDword, 0, 0, 1, {}, Freshness::kOnEachUse, Road::kWrite};
// The setup's hand-off (InstallSettings): the answers of each page, passwords in the
// secret store under the names the *PWGuid values hold. The letter case of the values is
// the hand-off's own (SQLUsername), kept for trees an earlier setup left.
inline constexpr Setting kInstallRootFolder{Root::kServer, kAtInstallRootFolder, "", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallCompName{Root::kServer, kAtInstallRootFolder, "CompName", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallCreatePath{Root::kServer, kAtInstallRootFolder, "CreatePath", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallRealRootPath{Root::kServer, kAtInstallRootFolder, "RealRootPath", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallSetSystem{Root::kServer, kAtInstallRootFolder, "SetSystem", ValueKind::kDword, 0, 0, 1, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallShareUser{Root::kServer, kAtInstallRootFolder, "ShareUser", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallSharePasswordName{Root::kServer, kAtInstallRootFolder, "SharePWGuid", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallAdminPasswordName{Root::kServer, kAtInstallAdmin, "PWGuid", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallBlankPwd{Root::kServer, kAtInstallAdmin, "BlankPwd", ValueKind::kDword, 0, 0, 1, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallCanAttach{Root::kServer, kAtInstallAccess, "CanAttach", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallCanCreate{Root::kServer, kAtInstallAccess, "CanCreate", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallLoginType{Root::kServer, kAtInstallLoginType, "LoginType", ValueKind::kDword, 0, 0, 0x3F, kConnectBits, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallWinUsers{Root::kServer, kAtInstallSystemAccounts, "WinUsers", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallNoUsers{Root::kServer, kAtInstallSystemAccounts, "NoUsers", ValueKind::kDword, 0, 0, 1, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallDirectoryServer{Root::kServer, kAtInstallDirectory, "Server", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallDirectoryPort{Root::kServer, kAtInstallDirectory, "Port", ValueKind::kDword, 389, 0, 65535, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallDirectoryStartTls{Root::kServer, kAtInstallDirectory, "StartTls", ValueKind::kDword, 1, 0, 2, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallDirectoryAllowPlainBind{Root::kServer, kAtInstallDirectory, "AllowPlainBind", ValueKind::kDword, 0, 0, 1, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallDirectoryUserContext{Root::kServer, kAtInstallDirectory, "UserContext", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallDirectoryUsername{Root::kServer, kAtInstallDirectory, "Username", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallDirectoryPasswordName{Root::kServer, kAtInstallDirectory, "PWGuid", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallDirectoryContexts{Root::kServer, kAtInstallDirectory, "Contexts", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallSqlUsername{Root::kServer, kAtInstallSql, "SQLUsername", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kInstallSqlPasswordName{Root::kServer, kAtInstallSql, "SQLPWGuid", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};

// ---- The vault-control server, the shared helpers and the registered components ----
// Key patterns of this section (ArchiveTable's is the server section's). Shares\<host>\<share>
// (kSharesKey): the readers walk the hosts and their shares, so both names are found by
// enumeration.
// The computer name of the root folders on this computer (Computers\<local>).
inline constexpr char kLocalComputerKeyName[] = "<local>";
inline constexpr const char* kAtComputers[] = {"Computers", nullptr};
inline constexpr const char* kAtComputersAndComputer[] = {"Computers", "Computers\\*", nullptr};
inline constexpr const char* kAtShare[] = {"Shares\\*\\*", nullptr};
// Below HKEY_CURRENT_USER\<product key>: the user's own choices.
inline constexpr const char* kAtUserGlobalSettings[] = {"Vaults\\_-Global\\Settings", nullptr};

// The server's name as its clients and peers know it (GetServerName; the host name when
// missing). The vault-control server reads it at each call.
inline constexpr Setting kServerName{Root::kServer, kAtRoot, "ServerName", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// "<system group>=<group>" entries: the local group that stands for a built-in group in the
// account lists; read with the lists at each log-in check.
inline constexpr Setting kBuiltinGroupMap{Root::kServer, kAtRoot, "BuiltinGroupMap", ValueKind::kMultiString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// The accounts lists of older installations: blank-separated SID texts, moved into the
// lists above (AccountSids.h) and removed on the first read.
inline constexpr Setting kUsers{Root::kServer, kAtAccountLists, "Users", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kLocalGroups{Root::kServer, kAtAccountLists, "LocalGroups", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kGroups{Root::kServer, kAtAccountLists, "Groups", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// Share log-ins (ConvertPath.h), read at each connection of a share: the account for every
// computer whose key has UseDefaultAccount not 0, and whether an anonymous log-in may be
// tried (a computer's own value wins over the one of the Computers key).
inline constexpr Setting kUseDefaultAccount{Root::kServer, kAtComputer, "UseDefaultAccount", ValueKind::kDword, 0, 0, 0xFFFFFFFF, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kDefaultUsername{Root::kServer, kAtComputers, "DefaultUsername", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kDefaultPasswordName{Root::kServer, kAtComputers, "DefaultPWGuid", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
inline constexpr Setting kAllowAnonymous{Root::kServer, kAtComputersAndComputer, "AllowAnonymous", ValueKind::kDword, 0, 0, 0xFFFFFFFF, {}, Freshness::kOnEachUse, Road::kNone};
// The folder a network share is mounted on (Shares\<host>\<share>).
inline constexpr Setting kMountPoint{Root::kServer, kAtShare, "MountPoint", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};
// The product's folders (SettingsLight.h): each program reads them once per SettingsLight
// object, the service with the one it keeps for its life.
inline constexpr Setting kSharedLocation{Root::kProduct, kAtRoot, "SharedLocation", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kLangDir{Root::kProduct, kAtRoot, "LangDir", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kLanFileDir{Root::kProduct, kAtRoot, "LanFileDir", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kInsoBinDir{Root::kProduct, kAtRoot, "InsoBinDir", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kDefaultDataDir{Root::kProduct, kAtRoot, "DefaultDataDir", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kDefaultCardDir{Root::kProduct, kAtRoot, "DefaultCardDir", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kDefConfigDir{Root::kProduct, kAtRoot, "DefConfigDir", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kHelpFileName{Root::kProduct, kAtRoot, "HelpFileName", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kHelpServer{Root::kProduct, kAtRoot, "HelpServer", ValueKind::kString, 0, 0, 0, {}, Freshness::kAtStart, Road::kNone};
// A user's own choice of the language (below HKEY_CURRENT_USER), which wins over the
// machine's DefaultLanguage ("S" stands for it); SettingsLight::mzGetLanguage stores the
// machine's choice here and as Language when the user has none yet.
inline constexpr Setting kUserLanguageChoice{Root::kProduct, kAtUserGlobalSettings, "0", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kNone};

// clang-format on

// Every entry, in the order above.
std::span<const Setting* const> gaAllSettings();

// The key root\pattern, each "*" replaced by `name` (and "**" too).
std::string gzKeyOf(Root root, std::string_view pattern, std::string_view name = {});
// The name of the archive table's value of root `index` (0 ... 15): "ArchiveTable" and the
// number in lower-case hexadecimal.
std::string gzArchiveTableValue(unsigned index);

// The key root\keys[index] below HKEY_LOCAL_MACHINE, each "*" replaced by `name` (a
// vault's or a computer's name; "**" too).
std::string gzSettingKey(const Setting& setting, size_t index = 0, std::string_view name = {});
// The name of the archive table's value of root `index` (0 ... 15): "ArchiveTable" and the
// number in lower-case hexadecimal.
std::string gzArchiveTableValue(unsigned index);
// The number of a vault's archive roots (the archive table's values).
inline constexpr unsigned kArchiveTableValues = 16;
// True when the named bits allow `value` and it is within the bounds (kDword).
bool gbSettingAllows(const Setting& setting, DWORD value);

// Typed access over a key the caller opened (the setting's key): Win32 results.
// A kDword is a 4-byte REG_DWORD or REG_DWORD_BIG_ENDIAN; anything else reads as
// ERROR_DATATYPE_MISMATCH or ERROR_INVALID_DATA, and `value` is left alone.
LONG glReadDword(HKEY key, const Setting& setting, DWORD& value);
// The typed read of a kDword: the value when it can be read (as glReadDword) and the
// entry's named bits allow it, else the entry's default; a value outside the bounds as
// the entry's outOfBounds says. Readers take the value as it comes: the bounds are
// applied here, not again by them.
DWORD guiReadDwordOr(HKEY key, const Setting& setting);
// The value guiReadDwordOr makes of a stored value (none: nothing readable).
DWORD guiBoundedDword(const Setting& setting, std::optional<DWORD> stored);
// A write outside the bounds or the named bits is ERROR_INVALID_PARAMETER, nothing written.
LONG glWriteDword(HKEY key, const Setting& setting, DWORD value);
// REG_SZ or REG_EXPAND_SZ up to its first NUL; a REG_EXPAND_SZ expanded unless the
// reader hands the text on as it is stored (kAsStored: the server's name its clients see).
enum class Expansion { kExpand, kAsStored };
LONG glReadString(HKEY key, const Setting& setting, std::string& text, Expansion expansion = Expansion::kExpand);
// The text as glReadString reads it; the fallback when it cannot be read.
std::string gzReadStringOr(HKEY key, const Setting& setting, std::string_view fallback = {});
LONG glWriteString(HKEY key, const Setting& setting, std::string_view text);
// REG_MULTI_SZ: the entries up to the first empty one after the first.
LONG glReadList(HKEY key, const Setting& setting, std::vector<std::string>& list);
// The non-empty entries of the list (as glReadList reads it); none when it cannot be read.
std::vector<std::string> gzReadListEntries(HKEY key, const Setting& setting);
LONG glWriteList(HKEY key, const Setting& setting, const std::vector<std::string>& list);

// The same below HKEY_LOCAL_MACHINE, opening gzSettingKey(setting, index, name) for
// reading: none when the key or value cannot be read.
std::optional<DWORD> goReadMachineDword(const Setting& setting, size_t index = 0, std::string_view name = {});
// A text (as glReadString) or a list (as glReadList) below HKEY_LOCAL_MACHINE, opening
// gzSettingKey(setting, index, name): none when the key or value cannot be read.
std::optional<std::string> goReadMachineString(const Setting& setting, size_t index = 0, std::string_view name = {});
std::optional<std::vector<std::string>> goReadMachineList(const Setting& setting, size_t index = 0,
                                                          std::string_view name = {});
// The typed read below HKEY_LOCAL_MACHINE: as guiReadDwordOr over gzSettingKey(setting,
// index, name), the entry's default when the key or value cannot be read.
DWORD guiReadMachineDwordOr(const Setting& setting, size_t index = 0, std::string_view name = {});
// A kBinary below HKEY_LOCAL_MACHINE (gzSettingKey(setting, index, name)): its bytes when
// it is stored as REG_BINARY, none when the key or value cannot be read or has another type.
std::optional<std::vector<uint8_t>> goReadMachineBinary(const Setting& setting, size_t index = 0,
                                                        std::string_view name = {});
// A switch of a kDword entry below HKEY_LOCAL_MACHINE that older writers also stored as a
// text (Replicate): on for a 4-byte REG_DWORD other than 0, or a REG_SZ or REG_EXPAND_SZ
// (expanded) whose leading decimal number (strtol's) is not 0; off for anything else and
// when nothing is stored. Any value other than 0 is on: the entry's bounds bound writes.
bool gbReadMachineSwitch(const Setting& setting, size_t index = 0, std::string_view name = {});

}  // namespace settings
