#pragma once
// A platform service control for tests whose state and results the test sets, and
// which records the starts and controls it gets: a service that never answers, one that
// does not exist, one that runs.
#include <vector>

#include "platform/Errors.h"
#include "platform/ServiceControl.h"

namespace gui::testing {

class ScriptedService : public plat::ServiceControl {
 public:
  plat::ServiceBackEnd backEnd() const override { return plat::ServiceBackEnd::PidFile; }
  LONG queryState(DWORD& s) override {
    s = state;
    return queryResult;
  }
  LONG start() override {
    ++starts;
    return startResult;
  }
  LONG stop() override { return control(SERVICE_CONTROL_STOP); }
  LONG control(DWORD code) override {
    controls.push_back(code);
    return controlResult;
  }
  LONG reloadUnits() override { return ERROR_SUCCESS; }

  DWORD state = SERVICE_STOPPED;
  LONG queryResult = ERROR_SUCCESS, startResult = ERROR_SUCCESS, controlResult = ERROR_SUCCESS;
  int starts = 0;
  std::vector<DWORD> controls;
};

}  // namespace gui::testing
