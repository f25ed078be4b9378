/*
 * Keeps a vault's replication schedules in a locked table, finds the entry whose next turn comes
 * first and carries out that turn. A turn either closes an open window or takes the entry out,
 * runs it and puts it back with a new last run. A generation number, raised by each load, stops a
 * run begun before a reload from putting its old entry back. gvRunReplicationTurn takes the turn,
 * calls the target without holding the table's lock and then hands the entry back through
 * mvRunDone.
 */
#include "replication/ReplicationSchedule.h"

#include <cctype>

#include "base/Routine.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "replication/ReplicationLog.h"

namespace {

bool isOff(const std::string& text) {
  if (text.size() != 3) return false;
  std::string lower;
  // The cast matters: std::tolower is undefined for a negative char value.
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "off";
}

// Milliseconds and the day of the week are left out of the comparison.
bool sameSecond(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond;
}

// The count of an entry's next turn; all bits set when it has none.
uint64_t nextTurnCount(const ReplicationSchedule& s) {
  // A copy is advanced, so asking for the next turn leaves the entry's last run as it is.
  SYSTEMTIME t = s.lastRun;
  bool windowEnds = false;
  if (!s.mbNextTurn(t, windowEnds)) return ~uint64_t{0};
  return gullLocalTimeToCount(t);
}

std::string errorText(const plat::ComError& e) {
  std::string text;
  // The system's message for the code is preferred; the exception's own description serves when
  // there is none.
  if (!plat::systemMessage(e.Error(), text)) text = e.Description();
  return text;
}

}  // namespace

bool ReplicationSchedule::mbNextTurn(SYSTEMTIME& t, bool& windowEnds) const {
  const bool advanced = spec.mbAdvance(t);
  windowEnds = false;
  if (windowEnd.wYear == 0) return advanced;
  // With a next minute of 11:00, a window ending at 10:30 gives the turn 10:30 as a window end,
  // and one ending at 11:30 gives the run at 11:00. At equal times the run wins.
  if (!advanced || gullLocalTimeToCount(windowEnd) < gullLocalTimeToCount(t)) {
    t = windowEnd;
    windowEnds = true;
  }
  return true;
}

bool gbReplicationWindowEnd(const SYSTEMTIME& start, int32_t minutes, SYSTEMTIME& end) {
  DATE date = 0;
  SYSTEMTIME back;
  if (!SystemTimeToVariantTime(&start, &date) || !VariantTimeToSystemTime(date, &back) || !sameSecond(back, start))
    return false;
  // The integer division is intended: 90 minutes are 1 hour and 30 minutes, 1/24 + 30/1440 =
  // 0.0625 day.
  const double days = (minutes / 60) / 24.0 + (minutes % 60) / 1440.0;
  return VariantTimeToSystemTime(plat::oleDateAddDays(date, days), &end) != 0;
}

size_t ReplicationScheduleTable::muiLoad(const std::string& vault, const std::vector<SpArchive::Schedule>& rows,
                                         const SYSTEMTIME& now) {
  std::vector<ReplicationSchedule> loaded;
  size_t unusable = 0;
  for (const SpArchive::Schedule& row : rows) {
    const std::string text = row.moSchedule.str();
    // A row that is switched off is not counted as unusable and gets no warning.
    if (isOff(text)) continue;
    ReplicationSchedule entry;
    entry.id = row.miScheduleId;
    entry.sourceServer = row.miSourceServerId;
    entry.valueA = row.miValueA;
    entry.valueB = row.miValueB;
    entry.valueC = row.miValueC;
    entry.scope = row.moScope.str();
    entry.duration = row.miDuration;
    entry.lastRun = now;
    std::string problem;
    // The first problem found is the one reported. The length is tested before parsing, and the
    // overlong text goes through mzShown for the message.
    if (text.size() > ScheduleSpec::kMaxTextLength)
      problem = "its schedule text '" + ScheduleSpec::mzShown(text) + "' is longer than the " +
                std::to_string(ScheduleSpec::kMaxTextLength) + " characters that a schedule text may have";
    else if (!entry.spec.mbParse(text))
      problem = "its schedule text '" + text + "' cannot be read (minute, hour, weekday; or \"off\")";
    else if (row.miDuration < 0)
      problem = "its window of " + std::to_string(row.miDuration) + " minutes is negative";
    if (!problem.empty()) {
      ++unusable;
      gpoGetUserInterface()->mvLogWarning(E_ZLC_SCHEDULE_PARSE_ERROR,
                                          "Replication schedule " + std::to_string(row.miScheduleId) + " of vault '" +
                                              vault + "' is left out: " + problem +
                                              ". The vault's other replication schedules stay in force.",
                                          routineName(), kCatReplication);
      continue;
    }
    loaded.push_back(std::move(entry));
  }
  // The lock covers just the swap, so parsing and writing warnings do not hold up the table's
  // other callers.
  std::lock_guard hold(lock_);
  entries_ = std::move(loaded);
  ++generation_;
  return unusable;
}

size_t ReplicationScheduleTable::frontLocked() const {
  size_t front = entries_.size();
  uint64_t earliest = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint64_t at = nextTurnCount(entries_[i]);
    // The first entry is accepted whatever its count, so one without a next turn can still be
    // chosen. Ties keep the lower index: counts 50, 30, 30 give index 1. As mvRunDone appends,
    // entries due at the same time take turns.
    if (front == entries_.size() || at < earliest) {
      front = i;
      earliest = at;
    }
  }
  return front;
}

uint64_t ReplicationScheduleTable::mullNextTurnTime() const {
  std::lock_guard hold(lock_);
  const size_t front = frontLocked();
  return front == entries_.size() ? ~uint64_t{0} : nextTurnCount(entries_[front]);
}

size_t ReplicationScheduleTable::muiCount() const {
  std::lock_guard hold(lock_);
  return entries_.size();
}

std::vector<ReplicationSchedule> ReplicationScheduleTable::mvEntries() const {
  std::lock_guard hold(lock_);
  return entries_;
}

ReplicationScheduleTable::Turn ReplicationScheduleTable::moTakeTurn() {
  std::lock_guard hold(lock_);
  Turn turn;
  turn.generation = generation_;
  const size_t front = frontLocked();
  if (front == entries_.size()) return turn;
  ReplicationSchedule& entry = entries_[front];
  SYSTEMTIME t = entry.lastRun;
  bool windowEnds = false;
  const bool due = entry.mbNextTurn(t, windowEnds);
  if (due && windowEnds) {
    turn.kind = Turn::kWindowEnds;
    turn.schedule = entry;
    // The turn's copy was made before this, so it still shows the closed window. With the window
    // cleared, the entry's next turn is its next run.
    entry.windowEnd = SYSTEMTIME{};
    return turn;
  }
  turn.kind = Turn::kRun;
  turn.schedule = entry;
  // The copy may carry an earlier window that was still open; it must not pass for the window of
  // this run.
  turn.schedule.windowEnd = SYSTEMTIME{};
  if (due && entry.duration != 0) {
    SYSTEMTIME end;
    // The window is measured from the scheduled minute, not from when the turn is taken: 90
    // minutes from 22:00 end at 23:30 even if the run starts at 22:05.
    if (gbReplicationWindowEnd(t, entry.duration, end)) turn.schedule.windowEnd = end;
  }
  // Erased last, because `entry` refers into the vector and is invalid afterwards.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(front));
  return turn;
}

void ReplicationScheduleTable::mvRunDone(const Turn& turn, const SYSTEMTIME& now) {
  // The other kinds never took an entry out, so putting one back would duplicate it.
  if (turn.kind != Turn::kRun) return;
  std::lock_guard hold(lock_);
  if (turn.generation != generation_) return;
  ReplicationSchedule entry = turn.schedule;
  // Counting from the end of the run skips the minutes that passed during it. The window's end
  // stays set, so its closing comes up as a later turn.
  entry.lastRun = now;
  entries_.push_back(std::move(entry));
}

void gvRunReplicationTurn(const std::string& vault, ReplicationScheduleTable& table, FullReplicationTarget& target) {
  const std::string startSource = "Replicator::mvStartFullReplication start";
  const std::string source = "Replicator::mvStartFullReplication";
  gvLogInformationWithDetail(
      "Replication of vault \"" + vault + "\". Jobs in queue: " + std::to_string(target.muiQueuedJobs()), "",
      startSource, kCatReplication, 16);
  const ReplicationScheduleTable::Turn turn = table.moTakeTurn();
  if (turn.kind == ReplicationScheduleTable::Turn::kNothing) return;
  const ReplicationSchedule& s = turn.schedule;
  if (turn.kind == ReplicationScheduleTable::Turn::kWindowEnds) {
    const size_t before = target.muiQueuedJobs();
    target.mvDropScheduleJobs(s.id);
    // Both counts cover the vault's whole queue, which other work may change in between. If it
    // grew from 5 to 7, the message says 0 instead of a wrapped unsigned difference.
    const size_t after = target.muiQueuedJobs();
    gpoGetUserInterface()->mvLogInformation(
        "The window of replication schedule " + std::to_string(s.id) + " of vault \"" + vault + "\" has closed; " +
            std::to_string(before > after ? before - after : 0) + " queued jobs of it were dropped.",
        source, 0, kCatReplication, 0);
    return;
  }
  try {
    const std::vector<SpArchiveRef::ObsoleteFile> items = target.mvMissingItems(s);
    if (!items.empty())
      gpoGetUserInterface()->mvLogInformation("Starting replication of <" + vault + ">" + s.scope + " from server #" +
                                                  std::to_string(s.sourceServer) + ". There are " +
                                                  std::to_string(items.size()) + " files that needs to be replicated.",
                                              source, 0, kCatReplication, 0);
    // If queueing fails partway, the jobs already queued stay, and the items after the failed one
    // wait for a later run's listing.
    for (const SpArchiveRef::ObsoleteFile& item : items) target.mvQueueScheduleJob(item, s.id);
  } catch (const plat::ComError& e) {
    gpoGetUserInterface()->mvLogError(
        e.Error(), "Replication of vault \"" + vault + "\" failed.\nCause: " + errorText(e), source, kCatReplication);
  }
  gpoGetUserInterface()->mvLogInformation(
      "Replication of vault \"" + vault + "\".\nJobs in queue: " + std::to_string(target.muiQueuedJobs()),
      "Replicator::mvStartFullReplication end", 0, kCatReplication, 0);
  SYSTEMTIME now;
  GetLocalTime(&now);
  // Reached after a caught failure too; without this call the entry would stay out of the table
  // until the next load.
  table.mvRunDone(turn, now);
}
