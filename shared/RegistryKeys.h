// The product's registry keys below HKEY_LOCAL_MACHINE (and HKEY_CURRENT_USER for the
// product key), each spelled once.
#pragma once

#include "platform/EventLog.h"

// The product key: folders, message language.
inline constexpr const char* kProductKey = "Software\\Quillmont\\Applications\\Halvane Tavrell";
// The server's settings.
inline constexpr const char* kServerKey = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";
// One sub-key per vault.
inline constexpr const char* kVaultsKey = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Vaults";
// The machine policy that overrides some server settings when a value is there.
inline constexpr const char* kServerPolicyKey = "Software\\Policies\\QUILLMONT\\Halvane Tavrell\\Corvane";
// The registered folder tree and the share credentials of each computer.
inline constexpr const char* kComputersKey = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Computers";
// Where administrators map network shares to the folders they are mounted on: one
// sub-key per host, below it one per share, whose "MountPoint" text is the folder
// (Shares\fileserver\projects: MountPoint = /mnt/projects). CIFS mounts that the
// kernel lists are found without an entry here.
inline constexpr const char* kSharesKey = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Shares";
// The shares of this computer, one REG_MULTI_SZ value per share name with a "path="
// entry naming its folder.
inline constexpr const char* kLanmanSharesKey = "System\\CurrentControlSet\\Services\\LanmanServer\\Shares";
// The desktop search's list of filter libraries ("DLLsToRegister", REG_MULTI_SZ of
// full paths).
inline constexpr const char* kContentIndexKey = "SYSTEM\\CurrentControlSet\\Control\\ContentIndex";
// The event log of the server, registered below
// SYSTEM\CurrentControlSet\Services\EventLog: the service's messages and those of the
// tools that change its settings (the setup) go there, where cvevents reads by default
// (named in platform/EventLog.h, which cvevents can reach).
inline constexpr const char* kServerEventLogName = plat::kServerEventLog;
