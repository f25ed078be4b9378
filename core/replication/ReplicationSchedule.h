// The replication schedules of one replicated vault on this server, and the run of one.
//
// A schedule (a row of the vault database's cv_schedules for this server) says when this
// server copies, from one source server, the versions that server holds and this one
// lacks: a schedule text (minute, hour, weekday; base/ScheduleSpec.h) and a window of
// `duration` minutes (0: none). At the start of the window the missing versions are
// queued as Low download jobs of the schedule; those still queued when the window closes
// are dropped. Times are local wall-clock times read from the platform clock (GetLocalTime),
// so tests move them with a test clock.
//
// Loading: a row whose text is "off" (any letter case) is left out; a row that cannot be
// used (a text that does not parse, a negative duration) is left out with a warning that
// names the vault and the row, and the vault's other schedules stay in force. Every entry
// starts from the time of the load, so a run missed while the server was stopped is not
// made up: the first run is the first allowed minute after the load.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/ScheduleSpec.h"
#include "platform/Time.h"
#include "querrow/SpArchive.h"
#include "vaultdb/SpArchiveRef.h"

struct ReplicationSchedule {
  int32_t id = 0;
  int32_t sourceServer = 0;
  int32_t valueA = 0;  // the selection values, passed on to the listing of missing versions
  int32_t valueB = 0;
  int32_t valueC = 0;
  std::string scope;  // shown after the vault's name in the log
  ScheduleSpec spec;
  int32_t duration = 0;  // minutes; 0: no window
  SYSTEMTIME lastRun{};
  SYSTEMTIME windowEnd{};  // the open window's end; a year of 0: none

  // The entry's next turn, from `t` (a copy of its last run): `t` moves to the next minute
  // the text allows; when a window is open and ends before that (or the text allows no
  // minute), `t` becomes the window's end and `windowEnds` is set. False when there is no
  // next turn at all (an empty text and no open window).
  bool mbNextTurn(SYSTEMTIME& t, bool& windowEnds) const;
};

// The end of a window of `minutes` that opens at `start`, by OLE date arithmetic (whole
// hours, then minutes, as days; plat::oleDateAddDays). False when `start` does not come
// back from an OLE date as the same second: the run then has no window.
bool gbReplicationWindowEnd(const SYSTEMTIME& start, int32_t minutes, SYSTEMTIME& end);

class ReplicationScheduleTable {
 public:
  // Replaces the entries by the rows, each starting from `now`. Returns how many rows were
  // left out as unusable (each logged as a warning).
  size_t muiLoad(const std::string& vault, const std::vector<SpArchive::Schedule>& rows, const SYSTEMTIME& now);

  // The earliest next turn of all entries as a FILETIME value of local time; all bits set
  // when no entry has one.
  uint64_t mullNextTurnTime() const;
  size_t muiCount() const;
  std::vector<ReplicationSchedule> mvEntries() const;

  // What the earliest entry's turn is (taken whether or not it is due: the caller asks
  // when mullNextTurnTime has come).
  struct Turn {
    enum Kind { kNothing, kWindowEnds, kRun };
    Kind kind = kNothing;
    ReplicationSchedule schedule;  // for kRun: with the window's end when it has one
    uint64_t generation = 0;
  };
  // A window end closes the window and the entry stays (its last run unchanged); a run
  // takes the entry out until mvRunDone. An entry without a next turn runs at once.
  Turn moTakeTurn();
  // The run is over at `now`: the entry returns with that as its last run, unless the
  // table was loaded again meanwhile (the new rows stand).
  void mvRunDone(const Turn& turn, const SYSTEMTIME& now);

 private:
  size_t frontLocked() const;

  mutable std::mutex lock_;
  std::vector<ReplicationSchedule> entries_;
  uint64_t generation_ = 0;
};

// What a run needs of the vault's replication controller.
class FullReplicationTarget {
 public:
  virtual ~FullReplicationTarget() = default;
  virtual size_t muiQueuedJobs() = 0;
  // The versions this server lacks that the schedule's source server holds, in the
  // listing's order (throws plat::ComError).
  virtual std::vector<SpArchiveRef::ObsoleteFile> mvMissingItems(const ReplicationSchedule& schedule) = 0;
  // Queues (or joins) the item's download as a Low job of the schedule (throws
  // plat::ComError).
  virtual void mvQueueScheduleJob(const SpArchiveRef::ObsoleteFile& item, int32_t scheduleId) = 0;
  // Drops the schedule's Low jobs that are still queued.
  virtual void mvDropScheduleJobs(int32_t scheduleId) = 0;
};

// One turn of the vault's earliest schedule: at its window's end its queued jobs are
// dropped; else the run lists the versions missing here and queues one Low job each,
// with start and end lines in the log. A failure of the listing or of a job's start ends
// the run with an error line (the schedule still comes round again); nothing is thrown.
void gvRunReplicationTurn(const std::string& vault, ReplicationScheduleTable& table, FullReplicationTarget& target);
