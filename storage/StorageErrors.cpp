#include "StorageErrors.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include <boost/format.hpp>

#include "platform/Errors.h"

void throwPlain(HRESULT hr) { plat::throwComError(hr); }

void gvHandOnDescription(const plat::ComError& e) {
  if (IErrorInfo* info = e.ErrorInfo()) {
    SetErrorInfo(0, info);
    return;
  }
  const std::string text = e.Description();
  if (!text.empty()) {
    plat::ComPtr<IErrorInfo> made = gpoMakeErrorInfo(text);
    if (made) SetErrorInfo(0, made.get());
  }
}

HRESULT resultOfCurrentException() noexcept {
  try {
    throw;
  } catch (const plat::ComError& e) {
    // The caller (the server's request, the cleaner) reads the description from the
    // thread's error information: without it a failure is only its code.
    try {
      gvHandOnDescription(e);
    } catch (const std::exception&) {
      // The code still goes back; only its description is lost.
    }
    return e.Error();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_ZLC_UNKNOWN_ERROR;
  }
}

std::string gzSystemErrorText(const std::string& text, int err) {
  return (boost::format("%1%.\nTechnical details: Error #%2% occured.") % text % plat::win32FromErrno(err)).str();
}

void gvThrowSystemError(const std::string& text, int err) {
  gvThrowComError(E_ZLC_IO_ERROR, gzSystemErrorText(text, err));
}

std::string gzFileFailureText(const std::string& text, const std::string& operation, const std::string& path, int err) {
  return text + "\nTechnical details: " + operation + " " + path + ": " + plat::errnoText(err) + ".";
}

void gvThrowFileError(HRESULT hr, const std::string& text, const std::string& operation, const std::string& path,
                      int err) {
  gvThrowComError(hr, gzFileFailureText(text, operation, path, err));
}

std::string gzZlibErrorText(const std::string& text, const char* zlibMessage, int zlibError) {
  return (boost::format("%1%\nTechnical details: %2% (zlib error #%3%).") % text % (zlibMessage ? zlibMessage : "") %
          zlibError)
      .str();
}

void gvThrowZlibError(const std::string& text, int zlibError, const char* zlibMessage, int err) {
  if (zlibError == Z_ERRNO) gvThrowSystemError(text, err);
  gvThrowComError(E_ZLC_IO_ERROR, gzZlibErrorText(text, zlibMessage, zlibError));
}
