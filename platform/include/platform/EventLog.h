// The event log store: an append-only list of entries in "<state root>/eventlog.db",
// readable back in order; every entry is also written to syslog when the system's log
// socket (/dev/log) exists (without it syslog() would fail to connect for each entry).
// An entry is not flushed to the disk by itself: SQLite's write-ahead log in synchronous
// NORMAL mode, copied into the store (and flushed) by its automatic checkpoint. A power
// failure may lose the last entries, never damage the store, and a server that logs an
// entry per request pays no disk flush for it. A process keeps one connection to the
// store (made again for another state root, a store file removed or replaced, a forked
// child, and after a failure), so an entry costs one short transaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Types.h"

constexpr uint16_t EVENTLOG_SUCCESS = 0x0000;
constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;

namespace plat {

// The event log of the server (registered below SYSTEM\CurrentControlSet\Services\EventLog):
// the service's messages and those of the tools that change its settings go there, and
// cvevents reads it by default. Named here, below every program that writes or reads it.
inline constexpr char kServerEventLog[] = "VelloranCorvaneLog";

struct EventLogEntry {
  uint32_t recordNumber = 0;  // 1, 2, ... in the order of writing
  uint16_t type = EVENTLOG_INFORMATION_TYPE;
  uint16_t category = 0;
  uint32_t eventId = 0;
  int64_t timeGenerated = 0;         // seconds since 1970 (UTC)
  std::string source;                // the registered source name
  std::vector<std::string> strings;  // insertion strings; the first is the message
  std::vector<uint8_t> data;         // binary data, stored as given
};

// Appends an entry (record number and, when 0, the time are filled in) to the log
// named `logName` and copies it to syslog. Returns 0 or a Win32 error number. When the
// store cannot keep the entry (a full disk: ERROR_DISK_FULL) the syslog copy is still
// made and ends with "[not kept in the event log <path>: <reason>]".
LONG eventLogAppend(const std::string& logName, EventLogEntry& entry);
// An entry of the server's event log (kServerEventLog) written by a tool, signed with the
// program's file name: for the changes a tool makes beside the server that an
// administrator must find later (a relocation of an archive folder, a restore of the
// settings). `text` names who, what and where. 0 or the error of eventLogAppend.
LONG eventLogToolEntry(uint16_t type, const std::string& text);
// Reads every entry of the log in order.
LONG eventLogRead(const std::string& logName, std::vector<EventLogEntry>& entries);
// The log a source writes to: the log under which it is registered, else "Application".
std::string eventLogOfSource(const std::string& source);
// Removes every entry of the log.
LONG eventLogClear(const std::string& logName);
// Sends the syslog copy of every entry to the datagram socket at `path` (a test's own,
// in its temporary folder), in the line format syslog() gives it, instead of through
// syslog() to /dev/log; empty restores syslog().
void setSyslogSocketForTests(const std::string& path);

}  // namespace plat

// A Windows-style writer: RegisterEventSource / ReportEvent / DeregisterEventSource.
// The log of a source is "Application" unless the source was registered with
// a log of its own under "HKLM\SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>".
struct EventSourceHandle;
using HANDLE_EVENTSOURCE = EventSourceHandle*;
HANDLE_EVENTSOURCE RegisterEventSource(const char* server, const std::string& source);
BOOL ReportEvent(HANDLE_EVENTSOURCE h, WORD type, WORD category, DWORD eventId, const void* userSid,
                 const std::vector<std::string>& strings, const std::vector<uint8_t>& data);
BOOL DeregisterEventSource(HANDLE_EVENTSOURCE h);
