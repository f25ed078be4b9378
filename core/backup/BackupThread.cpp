#include "backup/BackupThread.h"

#include <exception>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "backup/CVBackupSettings.h"
#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/Time.h"

namespace {

bool before(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  FILETIME x, y;
  return SystemTimeToFileTime(&a, &x) && SystemTimeToFileTime(&b, &y) && CompareFileTime(&x, &y) < 0;
}

}  // namespace

void gvRunBackupLoop(plat::Event& stop, const BackupThreadLog& log) {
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
          std::string guid;
          settings.mvSetPassword("");
          if (plat::regGetString(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kBackupPasswordName),
                                 settings::kBackupPasswordName.value, guid) == ERROR_SUCCESS &&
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
    if (plat::waitForAnyOnClock({&stop}, 5000) == WAIT_OBJECT_0) return;
    reload = settings.mbUpdateCountChanged();
  }
}
