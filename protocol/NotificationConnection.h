// The notification message: the 536-byte unit of the notification requests (109 to
// 115) and of the notices the server sends to registered clients, shared by the server
// and the client library.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "CWinSocket.h"
#include "platform/Types.h"

// The 536-byte notification message (little-endian): the request and answer of the
// operations 109 to 115 and the record the server sends to a client.
//   [0] int32 client id, [4] vault name (257 UTF-16 units, ends at the first NUL),
//   [518] 2 bytes padding, [520] int32 event, [524] int32 argument 1,
//   [528] int32 argument 2, [532] int32 result.
inline constexpr int kNotificationMessageSize = 536;
inline constexpr int kNotificationNameUnits = 257;
inline constexpr int32_t kNotificationEventShutdown = 6;
// Time-out of the request path (reading a request message, answering it).
inline constexpr int kNotificationRequestTimeout = 60;

// One message exchange on one socket (not owned).
class NotificationConnection {
 public:
  using Bytes = std::array<uint8_t, kNotificationMessageSize>;

  // Clears the client id, the name, the event, both arguments and the result.
  explicit NotificationConnection(CWinSocket* socket = nullptr);

  // Reads exactly 536 bytes. Throws CWinSocketException with this routine added.
  HRESULT mhRecv(int timeoutSeconds);
  // Writes the 536 bytes. Throws CWinSocketException with this routine added.
  void mvSend(int timeoutSeconds);

  int32_t mlGetClientId() const { return mlGetInt(0); }
  void mvSetClientId(int32_t id) { mvSetInt(0, id); }
  // The vault name: the units before the first NUL of the 257.
  std::u16string mzGetVaultName() const;
  // Writes the name NUL-padded to 257 units; a longer name is cut to 257.
  void mvSetVaultName(const std::u16string& name);
  int32_t mlGetEvent() const { return mlGetInt(520); }
  void mvSetEvent(int32_t event) { mvSetInt(520, event); }
  int32_t mlGetArgument1() const { return mlGetInt(524); }
  void mvSetArgument1(int32_t value) { mvSetInt(524, value); }
  int32_t mlGetArgument2() const { return mlGetInt(528); }
  void mvSetArgument2(int32_t value) { mvSetInt(528, value); }
  HRESULT mhGetResult() const { return mlGetInt(532); }
  void mvSetResult(HRESULT result) { mvSetInt(532, result); }

  const Bytes& msGetBytes() const { return message_; }
  Bytes& msGetBytes() { return message_; }
  CWinSocket* mpGetSocket() const { return socket_; }

 private:
  int32_t mlGetInt(size_t offset) const;
  void mvSetInt(size_t offset, int32_t value);

  CWinSocket* socket_;
  Bytes message_{};
};
