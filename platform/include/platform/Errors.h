// COM error exception, error-number mappings and the system message table.
#pragma once

#include <exception>
#include <string>

#include "platform/Com.h"
#include "platform/Types.h"

namespace plat {

// The COM error exception: a result code and, optionally, error information
// whose description a catcher can read.
class ComError : public std::exception {
 public:
  explicit ComError(HRESULT hr, IErrorInfo* info = nullptr, bool addRef = true);
  ComError(HRESULT hr, const std::string& description);
  ComError(const ComError& o);
  ComError& operator=(const ComError& o);
  ~ComError() override;

  HRESULT Error() const { return hr_; }
  // The description of the error information; empty when there is none.
  std::string Description() const;
  // The error information itself (not add-ref'ed); may be null.
  IErrorInfo* ErrorInfo() const { return info_; }
  const char* what() const noexcept override;

 private:
  HRESULT hr_;
  IErrorInfo* info_ = nullptr;
  mutable std::string what_;
};

// Throws ComError with the code and, when the text is not empty, error information
// carrying it.
[[noreturn]] void throwComError(HRESULT hr, const std::string& description = {});
// Throws ComError with the code and the error information that the failed call left on
// this thread; without any, with the fallback text (when given) as its description.
[[noreturn]] void throwWithErrorInfo(HRESULT hr, const char* fallback = nullptr);
// Nothing for a success code; otherwise throwWithErrorInfo.
inline void checkResult(HRESULT hr, const char* fallback = nullptr) {
  if (FAILED(hr)) throwWithErrorInfo(hr, fallback);
}

// errno -> Win32 error number, and errno -> Windows Sockets error number.
LONG win32FromErrno(int err);
LONG wsaFromErrno(int err);
// Windows Sockets error number -> the errno it stands for (0 when none): what Linux
// messages name in its place.
int errnoFromWsa(LONG wsaError);
inline HRESULT hresultFromErrno(int err) { return HRESULT_FROM_WIN32(win32FromErrno(err)); }
// The system's text and name of an errno, as Linux programs report it: "No space left
// on device (ENOSPC)".
std::string errnoText(int err);

// The operating system's message for a code, as the Windows message tables give it,
// without a trailing line break. False when the table has no message for the code.
bool systemMessage(HRESULT hr, std::string& out);

}  // namespace plat
