// The three forms in which the archive storage reports failures, all COM errors
// (plat::ComError):
//  - plain: a code with the step's text as description (gvThrowComError);
//  - system-error form: E_ZLC_IO_ERROR, "<text>.\nTechnical details: Error #<n> occured."
//    with the system's error number (the Win32 number of errno);
//  - zlib form: zlib's Z_ERRNO gives the system-error form; any other zlib error gives
//    E_ZLC_IO_ERROR, "<text>\nTechnical details: <zlib message> (zlib error #<n>)."
#pragma once

#include <cerrno>
#include <string>

#include "ErrorTexts.h"
#include "platform/ResultCodes.h"

// The description of the system-error form.
std::string gzSystemErrorText(const std::string& text, int err);
[[noreturn]] void gvThrowSystemError(const std::string& text, int err);
inline void gvThrowSystemError(const std::string& text) { gvThrowSystemError(text, errno); }

// The description of the zlib form for an error other than Z_ERRNO.
std::string gzZlibErrorText(const std::string& text, const char* zlibMessage, int zlibError);
// zlibError and zlibMessage as gzerror gives them; err is errno at the time of the failure.
[[noreturn]] void gvThrowZlibError(const std::string& text, int zlibError, const char* zlibMessage, int err);
