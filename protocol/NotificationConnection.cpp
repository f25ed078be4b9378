#include "NotificationConnection.h"

#include "CWinSocketException.h"
#include "platform/Errors.h"

NotificationConnection::NotificationConnection(CWinSocket* socket) : socket_(socket) {}

int32_t NotificationConnection::mlGetInt(size_t offset) const {
  uint32_t v = static_cast<uint32_t>(message_[offset]) | static_cast<uint32_t>(message_[offset + 1]) << 8 |
               static_cast<uint32_t>(message_[offset + 2]) << 16 | static_cast<uint32_t>(message_[offset + 3]) << 24;
  return static_cast<int32_t>(v);
}

void NotificationConnection::mvSetInt(size_t offset, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) message_[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

std::u16string NotificationConnection::mzGetVaultName() const {
  std::u16string name;
  for (int i = 0; i < kNotificationNameUnits; ++i) {
    char16_t unit = static_cast<char16_t>(message_[4 + 2 * i] | message_[5 + 2 * i] << 8);
    if (unit == 0) break;
    name.push_back(unit);
  }
  return name;
}

void NotificationConnection::mvSetVaultName(const std::u16string& name) {
  for (int i = 0; i < kNotificationNameUnits; ++i) {
    char16_t unit = static_cast<size_t>(i) < name.size() ? name[static_cast<size_t>(i)] : u'\0';
    message_[4 + 2 * i] = static_cast<uint8_t>(unit & 0xff);
    message_[5 + 2 * i] = static_cast<uint8_t>(unit >> 8);
  }
}

HRESULT NotificationConnection::mhRecv(int timeoutSeconds) {
  try {
    socket_->mvRead(message_.data(), kNotificationMessageSize, timeoutSeconds);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("NotificationConnection::mhRecv");
    throw;
  }
  return S_OK;
}

void NotificationConnection::mvSend(int timeoutSeconds) {
  try {
    socket_->miWrite(message_.data(), kNotificationMessageSize, timeoutSeconds);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("NotificationConnection::mvSend");
    throw;
  }
}
