// The failure of the socket layer and of everything that moves protocol data over it.
//
// A COM error (plat::ComError: its code is Error() and mhGetCode()), thrown by value and
// caught by reference, like every exception here (docs/developer-notes.md, "Errors"):
//     throw CWinSocketException(E_ZLC_SOCKET_CANT_SEND, "Could not send data.", "X::f", err);
// A layer that passes one on puts its own name in front of the chain first:
//     catch (CWinSocketException& e) { e.mvSetFunction("X::f"); throw; }
#pragma once

#include <cstddef>
#include <string>

#include "platform/Errors.h"
#include "platform/Types.h"

class CWinSocketException : public plat::ComError {
 public:
  // The Windows Sockets error is taken from the thread's last socket error (the last
  // failing call of the socket layer on this thread, 0 when none).
  CWinSocketException(HRESULT code, std::string text, std::string function = {});
  // With a known Windows Sockets error (0 = none, as for a graceful close).
  CWinSocketException(HRESULT code, std::string text, std::string function, int wsaError);
  ~CWinSocketException() override = default;
  CWinSocketException(const CWinSocketException&) = default;
  CWinSocketException& operator=(const CWinSocketException&) = default;

  // "0x<code>: <full text>" (mzGetErrorText).
  const char* what() const noexcept override;

  // The full text (mzGetErrorText), cut to size - 1 bytes at a character boundary and
  // terminated. False for a null buffer or a size of 0.
  virtual bool mbGetErrorMessage(char* buffer, size_t size) const;
  // The same into a UTF-16 buffer; size counts UTF-16 code units.
  virtual bool mbGetErrorMessage(char16_t* buffer, size_t size) const;

  // The text alone when the Windows Sockets error is 0; otherwise "<text> (<ERRNO NAME>:
  // <strerror text>)" for the errno the error stands for (plat::errnoFromWsa), else
  // "<text> (socket error <n>[: <name>])".
  std::string mzGetErrorText() const;

  // Puts a routine name in front of the chain: "name" or "name<-old chain".
  void mvSetFunction(const std::string& name);
  const std::string& mzGetFunction() const { return function_; }

  HRESULT mhGetCode() const { return Error(); }
  void mvSetCode(HRESULT code);
  int miGetWsaError() const { return wsaError_; }
  void mvSetWsaError(int wsaError);
  // The message without the error part.
  const std::string& mzGetText() const { return text_; }

  // The name of a Windows Sockets error as the full text shows it ("Connection reset by
  // peer."), or null for an error without a name there.
  static const char* gzGetWsaErrorName(int wsaError);

  // Sets the thread's last socket error (Windows Sockets numbering), which the next
  // exception made without an explicit error carries. The socket layer sets it on each
  // failing call.
  static void gvSetLastSocketError(int wsaError);

 private:
  void mvDescribe() noexcept;

  int wsaError_;
  std::string text_;
  std::string function_;
  std::string what_;
};
