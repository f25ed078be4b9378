#include "backup/BackupThread.h"

#include <exception>
#include <vector>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "backup/CVBackupSettings.h"
#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/Time.h"

namespace {

// Without a watch of the settings, they are looked at this often.
constexpr DWORD kLookMs = 5000;
// The longest sleep: a wall clock set forward meanwhile makes a backup late by at most
// this much.
constexpr DWORD kLongestSleepMs = 3600000;

bool before(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  FILETIME x, y;
  return SystemTimeToFileTime(&a, &x) && SystemTimeToFileTime(&b, &y) && CompareFileTime(&x, &y) < 0;
}

// Milliseconds from `now` until just after `next` (a backup is made once its time has
// passed), at most `cap`.
DWORD msUntilAfter(const SYSTEMTIME& next, const SYSTEMTIME& now, DWORD cap) {
  FILETIME x, y;
  if (!SystemTimeToFileTime(&next, &x) || !SystemTimeToFileTime(&now, &y)) return cap;
  const auto ticks = [](const FILETIME& f) {
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;  // 100 ns
  };
  const uint64_t a = ticks(x), b = ticks(y);
  if (a < b) return 0;
  const uint64_t ms = (a - b) / 10000 + 1;
  return ms >= cap ? cap : static_cast<DWORD>(ms);
}

}  // namespace

void gvRunBackupLoop(plat::Event& stop, const BackupThreadLog& log, plat::RegistryWatch* settingsWatch) {
  if (settingsWatch && !settingsWatch->active()) settingsWatch = nullptr;
  CVBackupSettings settings;
  bool reload = true, firstPass = true, scheduled = false, immediate = false;
  SYSTEMTIME next{};
  for (;;) {
    if (reload) {
      scheduled = false;
      if (settings.mbLoad()) scheduled = settings.mbIsBackupDue(next, immediate);
    }
    if (scheduled) {
      SYSTEMTIME now;
      GetLocalTime(&now);
      if (immediate ? firstPass : before(next, now)) {
        HRESULT result = E_UNEXPECTED;
        std::string failure;
        try {
          settings.mvSetPassword("");
          if (const std::string guid = ::settings::goReadMachineString(::settings::kBackupPasswordName).value_or("");
              !guid.empty()) {
            std::string password = settings.mzGetPassword(guid);
            settings.mvSetPassword(password);
            plat::wipeSecret(password);
          }
          result = settings.mhRunBackup();
          failure = settings.mzGetFailure();
        } catch (const std::exception& e) {
          failure = std::string("Unexpected failure: ") + e.what();
        }
        settings.mvSetPassword("");
        // The next time from now: a failed run is not repeated until the schedule's next time.
        scheduled = settings.mbIsBackupDue(next, immediate);
        if (result < 0) {
          log.error(result, "Failed to make backup!" + (failure.empty() ? std::string() : "\n" + failure));
        } else {
          log.information("Backup successfully made.");
        }
      }
    }
    firstPass = false;
    // Asleep until the next backup is due or the settings may have changed (or, without
    // their watch, until the next look at them).
    DWORD wait = settingsWatch ? INFINITE : kLookMs;
    if (scheduled && !immediate) {
      SYSTEMTIME now;
      GetLocalTime(&now);
      wait = msUntilAfter(next, now, settingsWatch ? kLongestSleepMs : kLookMs);
    }
    const std::vector<plat::Event*> events{&stop};
    if ((settingsWatch ? settingsWatch->waitForAny(events, wait) : plat::waitForAnyOnClock(events, wait)) ==
        WAIT_OBJECT_0)
      return;
    reload = settings.mbUpdateCountChanged();
  }
}
