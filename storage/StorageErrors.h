// The forms in which the archive storage reports failures, all COM errors
// (plat::ComError):
//  - bare: a code without description (throwPlain);
//  - plain: a code with the step's text as description (gvThrowComError);
//  - system-error form: E_ZLC_IO_ERROR, "<text>.\nTechnical details: Error #<n> occured."
//    with the system's error number (the Win32 number of errno);
//  - file form: a code, "<text>\nTechnical details: <operation> <path>: <reason> (<ERRNO>)."
//  - zlib form: zlib's Z_ERRNO gives the system-error form; any other zlib error gives
//    E_ZLC_IO_ERROR, "<text>\nTechnical details: <zlib message> (zlib error #<n>)."
#pragma once

#include <cerrno>
#include <string>

#include "ErrorTexts.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Types.h"

// A COM error with the code and no description.
[[noreturn]] void throwPlain(HRESULT hr);

// The description of the system-error form.
std::string gzSystemErrorText(const std::string& text, int err);
[[noreturn]] void gvThrowSystemError(const std::string& text, int err);
inline void gvThrowSystemError(const std::string& text) { gvThrowSystemError(text, errno); }

// The description of the file form, for a step on a named file or folder: "<text>\n
// Technical details: <operation> <path>: <system text> (<errno name>)." An administrator
// reads from it which file, which step and why (a read-only vault folder gives
// "creating ...: Read-only file system (EROFS)").
std::string gzFileFailureText(const std::string& text, const std::string& operation, const std::string& path, int err);
[[noreturn]] void gvThrowFileError(HRESULT hr, const std::string& text, const std::string& operation,
                                   const std::string& path, int err);

// The description of the zlib form for an error other than Z_ERRNO.
std::string gzZlibErrorText(const std::string& text, const char* zlibMessage, int zlibError);
// zlibError and zlibMessage as gzerror gives them; err is errno at the time of the failure.
[[noreturn]] void gvThrowZlibError(const std::string& text, int zlibError, const char* zlibMessage, int err);

// Makes a COM error's description (or its error information) the thread's error
// information, for the caller of an interface method.
void gvHandOnDescription(const plat::ComError& e);

// The result an interface method answers for the exception being handled: a COM
// error gives its code (and hands its description on, gvHandOnDescription), an
// allocation failure E_OUTOFMEMORY, anything else E_ZLC_UNKNOWN_ERROR. Only to be
// called inside a catch block.
HRESULT resultOfCurrentException() noexcept;

// Runs a method body (returning an HRESULT); every exception it lets out becomes its
// result (resultOfCurrentException), so no exception leaves an interface method.
template <class F>
HRESULT guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return resultOfCurrentException();
  }
}
