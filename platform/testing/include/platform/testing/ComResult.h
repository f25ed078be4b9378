// Test support: the result code of a call that may throw a COM error.
#pragma once

#include "platform/Errors.h"

namespace plat::testing {

// The code of the plat::ComError that the call throws; S_OK when it throws none.
template <class F>
HRESULT codeOf(F&& call) {
  try {
    call();
  } catch (const plat::ComError& e) {
    return e.Error();
  }
  return S_OK;
}

}  // namespace plat::testing
