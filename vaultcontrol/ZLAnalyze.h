// The vault check: connects to the vault's database, finds this server's id in it and
// walks the vault's sixteen archive folders, collecting the leftover files that
// FixErrors then deletes; progress and cancellation go through the caller's callback.
// Used by one thread at a time.
#pragma once

#include <string>

#include "IZLControl.h"
#include "platform/Com.h"

class CZLAnalyze : public plat::ComObject<CZLAnalyze, IZLAnalyze> {
 public:
  HRESULT Analyze(const std::string& bsVaultName, IZLAnalyzeCallback* poCallback) override;
  HRESULT FixErrors() override;
  HRESULT get_Result(ZLAnalyzeResult* poVal) override;
};
