// DoSetupSteps: the wizard's pages over the answers. The sheet itself
// (wizard/SetupSheet.h, runSetupSheet) shows the pages and keeps the answers in
// InstallSettings at Finish; it answers kSetupSuccess, kSetupCancelled or kSetupFailed.
#include <string>

#include "wizard/SetupPrompter.h"
#include "wizard/SetupWizard.h"
#include "wizard/WizardData.h"
#if CV_HAVE_SETUP_SHEET
#include "wizard/SetupSheet.h"
#endif

extern "C" CV_SETUP_EXPORT int DoSetupSteps(const char* libraryPath, const char* dataFolder, const char* language,
                                            int flag) {
  WizardData data;
  data.setupFlag = flag != 0;
  data.rootFolder = dataFolder ? dataFolder : "";
  data.mvLoad();
#if CV_HAVE_SETUP_SHEET
  const std::string lang = language && *language ? language : "GB";
  const int result = runSetupSheet(data, lang);
  if (result == kSetupCancelled) {
    CleanupReg();
    return kSetupCancelled;
  }
  if (result != kSetupSuccess) gvTellSetupFailure("the answers could not be kept in InstallSettings");
  return result == kSetupSuccess ? kSetupSuccess : kSetupFailed;
#else
  gvTellSetupFailure("this build of the setup wizard has no pages; use the silent installation (cvsetup)");
  return kSetupFailed;
#endif
}
