// The thread's error information: an error-info object that a failing call fills in
// (CreateErrorInfo + ICreateErrorInfo) and hands to the thread (SetErrorInfo), and that
// the caller takes back (GetErrorInfo) to read the description.
#include "platform/Com.h"

#include <exception>

namespace {

class ErrorInfo : public plat::ComObject<ErrorInfo, IErrorInfo, ICreateErrorInfo> {
 public:
  HRESULT GetDescription(std::string& out) override {
    out = description_;
    return S_OK;
  }
  HRESULT GetSource(std::string& out) override {
    out = source_;
    return S_OK;
  }
  HRESULT GetGUID(GUID& out) override {
    out = guid_;
    return S_OK;
  }
  HRESULT SetDescription(const std::string& text) override {
    description_ = text;
    return S_OK;
  }
  HRESULT SetSource(const std::string& text) override {
    source_ = text;
    return S_OK;
  }
  HRESULT SetGUID(const GUID& g) override {
    guid_ = g;
    return S_OK;
  }

 private:
  std::string description_;
  std::string source_;
  GUID guid_{};
};

// The calling thread's slot; released when the thread ends.
thread_local plat::ComPtr<IErrorInfo> t_errorInfo;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  try {
    *out = new ErrorInfo();  // the new object's one reference goes to the caller
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
  t_errorInfo = plat::ComPtr<IErrorInfo>(info);
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** out) {
  if (!out) return E_POINTER;
  *out = t_errorInfo.detach();
  return *out ? S_OK : S_FALSE;
}
