/*
 * Builds the exception thrown for socket failures. The object keeps a result code, a Windows
 * Sockets number, a message and a chain of routine names, and from the first three it composes the
 * text that what() returns. That text is cached, so the constructors and the setters of the code
 * and the number rebuild it through mvDescribe. A number not passed in comes from a per-thread
 * variable, which the failing call has to set before the throw.
 */
#include "CWinSocketException.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "platform/Errors.h"
#include "platform/Text.h"

namespace {
// One per thread, so a failure on one thread never shows up in another thread's exception.
// Constructing an exception reads it without clearing it.
thread_local int tLastSocketError = 0;
}

void CWinSocketException::gvSetLastSocketError(int wsaError) { tLastSocketError = wsaError; }

CWinSocketException::CWinSocketException(HRESULT code, std::string text, std::string function)
    : CWinSocketException(code, std::move(text), std::move(function), tLastSocketError) {}

CWinSocketException::CWinSocketException(HRESULT code, std::string text, std::string function, int wsaError)
    : plat::ComError(code), wsaError_(wsaError), text_(std::move(text)), function_(std::move(function)) {
  mvDescribe();
}

void CWinSocketException::mvSetCode(HRESULT code) {
  // Assigns the base part alone: the socket number, the text and the routine chain stay as they
  // were.
  plat::ComError::operator=(plat::ComError(code));
  mvDescribe();
}

void CWinSocketException::mvSetWsaError(int wsaError) {
  wsaError_ = wsaError;
  mvDescribe();
}

void CWinSocketException::mvDescribe() noexcept {
  try {
    // "0x", eight digits and the terminator need 11 bytes. A negative HRESULT such as E_NOTIMPL
    // prints as 0x80004001 because of the cast to unsigned.
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(Error()));
    what_ = std::string(number) + ": " + mzGetErrorText();
  } catch (const std::bad_alloc&) {
    what_.clear();  // what() falls back to the COM error's own text
  }
}

// The pointer stays valid until a setter rebuilds the text or the exception is destroyed.
const char* CWinSocketException::what() const noexcept {
  return what_.empty() ? plat::ComError::what() : what_.c_str();
}

const char* CWinSocketException::gzGetWsaErrorName(int wsaError) {
  switch (wsaError) {
    case 10013:
      return "Permission denied.";
    case 10040:
      return "Message too long.";
    case 10043:
      return "Protocol not supported.";
    case 10044:
      return "Socket type not supported.";
    case 10048:
      return "Address already in use.";
    case 10050:
      return "Network is down.";
    case 10051:
      return "Network is unreachable.";
    case 10052:
      return "Network dropped connection on reset.";
    case 10053:
      return "Software caused connection abort.";
    case 10054:
      return "Connection reset by peer.";
    case 10060:
      return "Connection timed out.";
    case 10061:
      return "Connection refused.";
    case 10064:
      return "Host is down.";
    case 10065:
      return "No route to host.";
    default:
      return nullptr;
  }
}

std::string CWinSocketException::mzGetErrorText() const {
  if (wsaError_ == 0) return text_;
  // The system's own name and text for the error (ECONNRESET: Connection reset by
  // peer), as every other Linux program reports it; the Windows number only where the
  // system has no errno for it.
  if (const int err = plat::errnoFromWsa(wsaError_)) {
    // glibc returns null for an errno it has no name for; the number then takes the name's place.
    const char* name = ::strerrorname_np(err);
    return text_ + " (" + (name ? name : "errno " + std::to_string(err)) + ": " + std::strerror(err) + ")";
  }
  // With no errno and no name, number 12345 gives "<text> (socket error 12345)".
  std::string out = text_ + " (socket error " + std::to_string(wsaError_);
  if (const char* name = gzGetWsaErrorName(wsaError_)) {
    out += ": ";
    out += name;
  }
  out += ")";
  return out;
}

// The newest name goes leftmost, so the chain reads from the outermost routine inward: "X::f",
// then "Y::g" added, gives "Y::g<-X::f". what() does not contain the chain, so nothing is rebuilt.
void CWinSocketException::mvSetFunction(const std::string& name) {
  if (function_.empty())
    function_ = name;
  else
    function_ = name + "<-" + function_;
}

bool CWinSocketException::mbGetErrorMessage(char* buffer, size_t size) const {
  if (!buffer || size == 0) return false;
  const std::string text = mzGetErrorText();
  // One byte is kept for the terminator. Example: the bytes 61 C3 A9 62 with size 3 give n = 2;
  // byte 2 is a continuation byte, so n drops to 1 and the buffer holds "a".
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  // Do not cut a UTF-8 sequence in two: step back over continuation bytes.
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return true;
}

bool CWinSocketException::mbGetErrorMessage(char16_t* buffer, size_t size) const {
  if (!buffer || size == 0) return false;
  const std::u16string text = plat::utf8ToUtf16(mzGetErrorText());
  // Counts code units, not bytes. Example: "a" followed by a surrogate pair, with size 3, gives n
  // = 2; unit 1 is a high surrogate, so n becomes 1.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  // Do not leave half of a surrogate pair at the end.
  if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  std::memcpy(buffer, text.data(), n * sizeof(char16_t));
  buffer[n] = u'\0';
  return true;
}
