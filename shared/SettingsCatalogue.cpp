/*
 * Turns catalogue entries into registry paths and into typed reads and writes of their values. An
 * entry's root and key pattern become a path in gzKeyOf; the machine-wide readers open that path
 * below HKEY_LOCAL_MACHINE, while the other readers and the writers work on a key the caller has
 * opened. Stored numbers pass through guiBoundedDword when a caller wants a usable value, and
 * through gbSettingAllows before a write, so reads repair what writes refuse. The functions share
 * no changing state; the table of entries is constant.
 */
#include "SettingsCatalogue.h"

#include <cstdlib>

#include "RegistryKeys.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace settings {

namespace {

// Adding an entry to the header does not put it here: gaAllSettings shows just what this table
// lists, while the typed access works on any Setting passed to it. The pointers refer to constants
// with static lifetime, so the span stays valid for the whole run.
constexpr const Setting* kAll[] = {
    &kDefaultConnectType,
    &kConnectType,
    &kUseDefaultUsers,
    &kVaultFolder,
    &kSqlUsername,
    &kSqlPasswordName,
    &kServerPort,
    &kSendInterval,
    &kMaxClients,
    &kMaxClientsPerAddress,
    &kMaxSubscriptions,
    &kMaxQueuedEvents,
    &kSendTimeout,
    &kUseEncryption,
    &kAdministrator,
    &kDirectoryServer,
    &kDirectoryPort,
    &kDirectoryUsername,
    &kDirectoryUserContext,
    &kDirectoryContexts,
    &kDirectoryUserPrefix,
    &kDirectoryPasswordName,
    &kDirectoryAllowPlainBind,
    &kDirectoryStartTls,
    &kUsersList,
    &kLocalGroupsList,
    &kGroupsList,
    &kFolders,
    &kComputerUsername,
    &kComputerPasswordName,
    &kFolderPath,
    &kFolderVaults,
    &kBackupRecord,
    &kBackupVaults,
    &kBackupUpdateCount,
    &kBackupPasswordName,
    // The server's own tuning, schedules and log-in switches.
    &kEventLogLevel,
    &kListenThreads,
    &kMaxConnectionThreads,
    &kConnectionThreadStackKB,
    &kMaxConnectionsPerAddress,
    &kMaxPendingDataSockets,
    &kHeaderTimeoutSeconds,
    &kMaxWaitingConnections,
    &kBroadcastPort,
    &kDefaultLanguage,
    &kLanguage,
    &kLogFolder,
    &kDisableWriteThrough,
    &kVaultID,
    &kFileVersion,
    &kInstallPending,
    &kRemovePending,
    &kArchiveTable,
    &kRetriesCount,
    &kReplicationThreads,
    &kPeerTransferTimeoutSeconds,
    &kReplicateThumbnail,
    &kReplicate,
    &kGetConnectTypeTimeoutOverride,
    &kMoveFileDropFolder,
    &kCompression,
    &kCompressionSchedule,
    &kCleanerSchedule,
    &kArchiveFileBackupCleanupSchedule,
    &kRunArchiveFileBackupCleanupThread,
    &kLogArchiveFileBackupCleanupErrors,
    &kLastBackupCleanupTimeUTC,
    &kEnableGetLog,
    &kEnableGetLog_RefreshCacheOnLogin,
    &kGetLogQueueLimit,
    &kGetLogStopFlushSeconds,
    &kArchiveMoveWaitSeconds,
    &kCheckWinUserAccEnabledStatus,
    &kEnableKerberosSupport,
    &kUseOnlyKerberos,
    &kDomainUserSPN,
    &kKerberosKeytab,
    &kUseDomainUser,
    &kDirectoryUri,
    &kDirectoryTimeoutSeconds,
    &kGlobalCatalogUsername,
    &kGlobalCatalogPasswordName,
    &kGlobalCatalogKerberosBind,
    &kGlobalCatalogDomains,
    &kDomainControllers,
    &kEnableSendSelect,
    &kAdjustBufSize,
    &kBufferSizeMultiplier,
    &kUseEncryptionFileTransfer,
    &kKeyChangeFrequency,
    &kUseOldCrypt,
    &kUseChecksum,
    &kUseAES128,
    &kUpdateReplication_ColdStoreDelete,
    &kColdStorageMedia,
    &kColdStorageUncheckedBefore,
    &kSystemdUnitDirectory,

    // Values the configuration program and the setup wizard write.

    &kProductName,
    &kLocation,
    &kVaultServer,
    &kGlobalCatalogStartTls,
    &kGlobalCatalogAllowPlainBind,
    &kInstallRootFolder,
    &kInstallCompName,
    &kInstallCreatePath,
    &kInstallRealRootPath,
    &kInstallSetSystem,
    &kInstallShareUser,
    &kInstallSharePasswordName,
    &kInstallAdminPasswordName,
    &kInstallBlankPwd,
    &kInstallCanAttach,
    &kInstallCanCreate,
    &kInstallLoginType,
    &kInstallWinUsers,
    &kInstallNoUsers,
    &kInstallDirectoryServer,
    &kInstallDirectoryPort,
    &kInstallDirectoryStartTls,
    &kInstallDirectoryAllowPlainBind,
    &kInstallDirectoryUserContext,
    &kInstallDirectoryUsername,
    &kInstallDirectoryPasswordName,
    &kInstallDirectoryContexts,
    &kInstallSqlUsername,
    &kInstallSqlPasswordName,

    // The vault-control server, the shared helpers and the registered components.
    &kServerName,
    &kBuiltinGroupMap,
    &kUsers,
    &kLocalGroups,
    &kGroups,
    &kUseDefaultAccount,
    &kDefaultUsername,
    &kDefaultPasswordName,
    &kAllowAnonymous,
    &kMountPoint,
    &kSharedLocation,
    &kLangDir,
    &kLanFileDir,
    &kInsoBinDir,
    &kDefaultDataDir,
    &kDefaultCardDir,
    &kDefConfigDir,
    &kHelpFileName,
    &kHelpServer,
    &kUserLanguageChoice,

};

// The empty sub-key name means the value is looked for in `key` itself. The type comes back
// unchecked; each caller must compare it before decoding the bytes.
LONG readRaw(HKEY key, const Setting& setting, DWORD& type, std::vector<uint8_t>& data) {
  return plat::regGetValue(key, "", setting.value, type, data);
}

}  // namespace

std::span<const Setting* const> gaAllSettings() { return kAll; }

// `index` must stand before the null pointer that ends the entry's key list, as nothing here
// checks it. For kConnectType, index 0 and the name "Main" give the server key followed by
// "\Vaults\Main".
std::string gzSettingKey(const Setting& setting, size_t index, std::string_view name) {
  return gzKeyOf(setting.root, setting.keys[index], name);
}

// Walks the pattern part by part and puts the same `name` in place of each wildcard. A pattern
// with a wildcard needs a name: with an empty one, "Vaults\*" ends in a bare backslash.
std::string gzKeyOf(Root root, std::string_view pattern, std::string_view name) {
  std::string path = root == Root::kServer ? kServerKey : kProductKey;
  // The root key itself is returned without a trailing backslash.
  if (pattern.empty()) return path;
  path += '\\';
  size_t start = 0;
  // For "Vaults\*" (8 characters) the first part ends at 6 and the second starts at 7; there
  // `find` fails, `end` becomes 8, and `start` becomes 9, which ends the loop.
  while (start <= pattern.size()) {
    size_t end = pattern.find('\\', start);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view part = pattern.substr(start, end - start);
    // The separator before the first part is already in the path, so only later parts add one.
    if (start) path += '\\';
    // Only a part that is a wildcard as a whole is replaced; an asterisk inside a longer name is
    // kept.
    if (part == "*" || part == "**")
      path += name;
    else
      path += part;
    start = end + 1;
  }
  return path;
}

// The mask keeps the look-up inside the 16 digits, so larger numbers wrap: 10 gives
// "ArchiveTablea" and 16 gives "ArchiveTable0" again.
std::string gzArchiveTableValue(unsigned index) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string(kArchiveTable.value) + kDigits[index & 15];
}

// Both tests must pass. For a connect type the named bits add up to 0x3F, so 0x09 is allowed. An
// entry without named bits is held by its bounds alone.
bool gbSettingAllows(const Setting& setting, DWORD value) {
  if (value < setting.min || value > setting.max) return false;
  if (setting.bits.empty()) return true;
  DWORD known = 0;
  for (const NamedBit& bit : setting.bits) known |= bit.mask;
  return (value & ~known) == 0;
}

// Gives the number as stored, with neither bounds nor default applied, so a caller can tell a
// failed read from a stored 0.
LONG glReadDword(HKEY key, const Setting& setting, DWORD& value) {
  return plat::regGetDword(key, "", setting.value, value);
}

// The named bits are tested before the bounds, so an unknown bit gives the default whatever
// outOfBounds says.
DWORD guiBoundedDword(const Setting& setting, std::optional<DWORD> stored) {
  if (!stored) return setting.defaultValue;
  const DWORD value = *stored;
  if (!setting.bits.empty()) {
    DWORD allowed = 0;
    for (const NamedBit& bit : setting.bits) allowed |= bit.mask;
    if ((value & ~allowed) != 0) return setting.defaultValue;
  }
  // A stored 0 becomes 1 for kSendInterval (kMinBelow) but 5, the default, for kSendTimeout
  // (kMaxAbove).
  if (value < setting.min) return setting.outOfBounds == OutOfBounds::kMinBelow ? setting.min : setting.defaultValue;
  if (value > setting.max) {
    // Above the maximum, 90 becomes 60 for kSendTimeout, 500 stays 500 for kSendInterval, and
    // 65535 becomes 3030 for kServerPort. A new OutOfBounds rule needs its own case, or the value
    // falls through unchanged.
    switch (setting.outOfBounds) {
      case OutOfBounds::kMaxAbove:
        return setting.max;
      case OutOfBounds::kMinBelow:
        return value;
      case OutOfBounds::kDefault:
        return setting.defaultValue;
    }
  }
  return value;
}

// Every failure of the read, a missing value as much as a wrong type, ends in the entry's default;
// callers that must tell them apart use glReadDword.
DWORD guiReadDwordOr(HKEY key, const Setting& setting) {
  DWORD value = 0;
  if (glReadDword(key, setting, value) != ERROR_SUCCESS) return guiBoundedDword(setting, std::nullopt);
  return guiBoundedDword(setting, value);
}

LONG glWriteDword(HKEY key, const Setting& setting, DWORD value) {
  // The kind is tested first because text and list entries have 0 for both bounds, so a 0 would
  // otherwise pass. This is stricter than the read: 500 is refused for kSendInterval although a
  // stored 500 is read as it is.
  if (setting.kind != ValueKind::kDword || !gbSettingAllows(setting, value)) return ERROR_INVALID_PARAMETER;
  return plat::regSetDword(key, "", setting.value, value);
}

// The stored type decides, not the entry's kind. `text` is assigned only on success, so a caller's
// earlier content survives a failure.
LONG glReadString(HKEY key, const Setting& setting, std::string& text, Expansion expansion) {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  const LONG rc = readRaw(key, setting, type, data);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_DATATYPE_MISMATCH;
  // A stored text without its terminator still ends at the end of its data.
  const std::string value = plat::fromUtf16leToNul(data);
  text = type == REG_EXPAND_SZ && expansion == Expansion::kExpand ? ExpandEnvironmentStrings(value) : value;
  return ERROR_SUCCESS;
}

// A stored empty text counts as read and is returned as such; the fallback stands in only for a
// failed read.
std::string gzReadStringOr(HKEY key, const Setting& setting, std::string_view fallback) {
  std::string text;
  return glReadString(key, setting, text) == ERROR_SUCCESS ? text : std::string(fallback);
}

LONG glWriteString(HKEY key, const Setting& setting, std::string_view text) {
  if (setting.kind != ValueKind::kString) return ERROR_INVALID_PARAMETER;
  return plat::regSetString(key, "", setting.value, text);
}

LONG glReadList(HKEY key, const Setting& setting, std::vector<std::string>& list) {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  const LONG rc = readRaw(key, setting, type, data);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_MULTI_SZ) return ERROR_DATATYPE_MISMATCH;
  // Fewer than 3 bytes hold at most one UTF-16 unit, such as the lone terminator of an empty list,
  // so the result is an empty list and a success. `list` is replaced only here, after the checks.
  list = data.size() < 3 ? std::vector<std::string>{} : plat::fromMultiString(data);
  return ERROR_SUCCESS;
}

// An unreadable list and an empty one look the same to the caller; glReadList keeps them apart.
std::vector<std::string> gzReadListEntries(HKEY key, const Setting& setting) {
  std::vector<std::string> list;
  if (glReadList(key, setting, list) != ERROR_SUCCESS) return {};
  // An empty first entry can be stored and read back, so it has to be dropped here.
  std::erase(list, std::string());
  return list;
}

// The loop starts at 1 because an empty first entry is accepted: {"", "a"} is written, {"a", "",
// "b"} is refused before anything is stored.
LONG glWriteList(HKEY key, const Setting& setting, const std::vector<std::string>& list) {
  if (setting.kind != ValueKind::kMultiString) return ERROR_INVALID_PARAMETER;
  // An empty entry after the first would end the list for every reader.
  for (size_t i = 1; i < list.size(); ++i)
    if (list[i].empty()) return ERROR_INVALID_PARAMETER;
  return plat::regSetValue(key, "", setting.value, REG_MULTI_SZ, plat::toMultiString(list));
}

// No bounds are applied: the caller gets the stored number, and none is distinct from a stored 0.
// guiReadMachineDwordOr adds the entry's rules.
std::optional<DWORD> goReadMachineDword(const Setting& setting, size_t index, std::string_view name) {
  DWORD value = 0;
  if (plat::regGetDword(HKEY_LOCAL_MACHINE, gzSettingKey(setting, index, name), setting.value, value) != ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

namespace {

// Runs `read` over the setting's key below HKEY_LOCAL_MACHINE, opened for reading.
template <class Value, class Read>
std::optional<Value> readMachine(const Setting& setting, size_t index, std::string_view name, Read read) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, gzSettingKey(setting, index, name), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  Value value{};
  const LONG rc = read(key, value);
  // Closed before the result is looked at, so a failed read releases the handle too.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return value;
}

}  // namespace

// A REG_EXPAND_SZ comes back expanded, since glReadString is called with its default expansion.
std::optional<std::string> goReadMachineString(const Setting& setting, size_t index, std::string_view name) {
  return readMachine<std::string>(setting, index, name,
                                  [&](HKEY key, std::string& text) { return glReadString(key, setting, text); });
}

std::optional<std::vector<std::string>> goReadMachineList(const Setting& setting, size_t index, std::string_view name) {
  return readMachine<std::vector<std::string>>(
      setting, index, name, [&](HKEY key, std::vector<std::string>& list) { return glReadList(key, setting, list); });
}

// The optional passes straight on, so a missing key and a missing value both give the default.
DWORD guiReadMachineDwordOr(const Setting& setting, size_t index, std::string_view name) {
  return guiBoundedDword(setting, goReadMachineDword(setting, index, name));
}

std::optional<std::vector<uint8_t>> goReadMachineBinary(const Setting& setting, size_t index, std::string_view name) {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  if (plat::regGetValue(HKEY_LOCAL_MACHINE, gzSettingKey(setting, index, name), setting.value, type, data) !=
          ERROR_SUCCESS ||
      type != REG_BINARY)
    return std::nullopt;
  return data;
}

// The entry's default plays no part: a missing value is off even for an entry whose default is 1.
bool gbReadMachineSwitch(const Setting& setting, size_t index, std::string_view name) {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  if (plat::regGetValue(HKEY_LOCAL_MACHINE, gzSettingKey(setting, index, name), setting.value, type, data) !=
      ERROR_SUCCESS)
    return false;
  // Combining the four bytes tests for any set bit without regard to byte order. A REG_DWORD of
  // another size goes on to the next test and is off.
  if (type == REG_DWORD && data.size() == 4) return (data[0] | data[1] | data[2] | data[3]) != 0;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::string value = plat::fromUtf16leToNul(data);
  if (type == REG_EXPAND_SZ) value = ExpandEnvironmentStrings(value);
  const char* text = value.c_str();
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  // "1" and "12 tries" are on, "0" and "yes" are off; for "yes" no digits are read, so `end` stays
  // at the start of the text.
  return end != text && number != 0;
}

}  // namespace settings
