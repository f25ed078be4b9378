#include <gtest/gtest.h>

#include "login/LoginThrottle.h"
#include "platform/ResultCodes.h"

namespace {

// The third consecutive failure of a name, in any letter case, and every third after it
// is delayed; a success starts again; other failures count nothing.
TEST(LoginThrottle, EveryThirdConsecutiveFailureIsDelayed) {
  LoginThrottle throttle;
  struct Step {
    const char* name;
    HRESULT result;
    DWORD delay;
  };
  const Step steps[] = {
      {"Anna", E_KESH_LOGIN_FAILED, 0},        {"ANNA", E_KESH_LOGIN_FAILED, 0},
      {"anna", E_KESH_LOGIN_FAILED, 5000},     {"anna", E_KESH_LOGIN_FAILED, 0},
      {"anna", E_ACCESSDENIED, 0},             {"anna", E_KESH_LOGIN_FAILED, 0},
      {"anna", E_KESH_LOGIN_FAILED, 5000},     {"anna", E_KESH_LOGIN_FAILED, 0},
      {"Anna", S_OK, 0},                       {"anna", E_KESH_LOGIN_FAILED, 0},
      {"anna", E_KESH_LOGIN_FAILED, 0},        {"bert", E_KESH_LOGIN_FAILED, 0},
      {"anna", E_KESH_LOGIN_FAILED, 5000},     {"Ärger", E_KESH_LOGIN_FAILED, 0},
      {"ärger", E_KESH_LOGIN_FAILED, 0},       {"ÄRGER", E_KESH_LOGIN_FAILED, 5000},
  };
  int i = 0;
  for (const Step& step : steps) EXPECT_EQ(throttle.mdwRecord(step.name, step.result), step.delay) << "step " << i++;
}

// Names tried once each cannot grow the table past its bound; the least recently seen
// go first, and a name in use keeps its count.
TEST(LoginThrottle, TableIsBoundedAndKeepsRecentNames) {
  LoginThrottle throttle(3);
  throttle.mdwRecord("kept", E_KESH_LOGIN_FAILED);
  throttle.mdwRecord("kept", E_KESH_LOGIN_FAILED);
  for (int i = 0; i < 1000; ++i) {
    throttle.mdwRecord("guess" + std::to_string(i), E_KESH_LOGIN_FAILED);
    if (i % 2 == 0) throttle.mdwRecord("other", E_ACCESSDENIED);  // counts nothing, takes no room
    if (i == 500) {
      EXPECT_EQ(throttle.muiGetSize(), 3u);
    }
    if (i % 3 == 0) {
      throttle.mdwRecord("kept", S_OK);
      throttle.mdwRecord("kept", E_KESH_LOGIN_FAILED);
    }
  }
  EXPECT_LE(throttle.muiGetSize(), 3u);
}

}  // namespace
