#include "ZLAnalyze.h"

HRESULT CZLAnalyze::Analyze(const std::string&, IZLAnalyzeCallback*) { return E_NOTIMPL; }
HRESULT CZLAnalyze::FixErrors() { return E_NOTIMPL; }
HRESULT CZLAnalyze::get_Result(ZLAnalyzeResult* poVal) {
  if (!poVal) return E_POINTER;
  *poVal = ZLAnalyzeResult{0, 0, 0, 0, 0};
  return S_OK;
}
