// The login record (shared by the server and the client): the fixed 1552-byte record that every user request of the
// client protocol sends and receives whole. Little-endian; texts are UTF-16LE with a terminating zero inside their
// field.
//
//   offset  size  field
//        0   514  user name                  257 units
//      514   256  password                   128 units
//      770   514  domain or SQL user name    257 units
//     1284   256  SQL password               128 units
//     1540     4  connect type               int32
//     1544     4  result                     int32 (HRESULT)
//     1548     4  user type                  int32
//
// The record is kept as its bytes, so a copy and the wire form are the same thing. A
// text read from a field stops at its first zero or at the field's end, whichever comes
// first: a field that arrived without a terminator is cut there and never read past.
// A text written into a field keeps at most the field's units less one, cut at a
// character boundary, and the rest of the field is zero.
//
// The record can hold passwords: its bytes are wiped when it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "SettingsCatalogue.h"
#include "platform/Types.h"

// The bits of a vault's connect type are named in the settings catalogue
// (settings::kConnectSspi ...). What the connect-type request answers of it: every bit
// but the directory's.
inline constexpr int32_t kConnectTypeAnswerMask =
    static_cast<int32_t>(settings::kConnectSspi | settings::kConnectAddOwnUsers | settings::kConnectOwn |
                         settings::kConnectWindows | settings::kConnectAutomatic);

// User types of the user-type request.
inline constexpr int32_t kUserTypeOwn = 1;
inline constexpr int32_t kUserTypeWindows = 2;
inline constexpr int32_t kUserTypeLdap = 4;
inline constexpr int32_t kUserTypeNone = 8;

class LoginStruct {
 public:
  static constexpr size_t kSize = 1552;

  enum class Field { UserName, Password, Domain, SqlPassword };
  struct FieldPlace {
    size_t offset;
    size_t units;  // UTF-16 units, the terminating zero included
  };
  static constexpr FieldPlace gsPlace(Field f) {
    switch (f) {
      case Field::UserName:
        return {0, 257};
      case Field::Password:
        return {514, 128};
      case Field::Domain:
        return {770, 257};
      case Field::SqlPassword:
        return {1284, 128};
    }
    return {0, 0};
  }
  static constexpr size_t kConnectTypeOffset = 1540;
  static constexpr size_t kResultOffset = 1544;
  static constexpr size_t kUserTypeOffset = 1548;

  // Four empty texts and three zeros.
  LoginStruct() { bytes_.fill(0); }
  ~LoginStruct() { mvWipe(); }
  LoginStruct(const LoginStruct&) = default;
  LoginStruct& operator=(const LoginStruct&) = default;

  uint8_t* mpGetData() { return bytes_.data(); }
  const uint8_t* mpGetData() const { return bytes_.data(); }

  std::string mzGetText(Field f) const;
  void mvSetText(Field f, const std::string& text);
  // Sets every unit of the field to zero.
  void mvClearText(Field f);

  std::string mzGetUserName() const { return mzGetText(Field::UserName); }
  std::string mzGetPassword() const { return mzGetText(Field::Password); }
  std::string mzGetDomain() const { return mzGetText(Field::Domain); }
  std::string mzGetSqlPassword() const { return mzGetText(Field::SqlPassword); }

  int32_t miGetConnectType() const { return miGetInt(kConnectTypeOffset); }
  HRESULT mhGetResult() const { return miGetInt(kResultOffset); }
  int32_t miGetUserType() const { return miGetInt(kUserTypeOffset); }
  void mvSetConnectType(int32_t v) { mvSetInt(kConnectTypeOffset, v); }
  void mvSetResult(HRESULT v) { mvSetInt(kResultOffset, v); }
  void mvSetUserType(int32_t v) { mvSetInt(kUserTypeOffset, v); }

  // All bytes zero.
  void mvWipe();

 private:
  int32_t miGetInt(size_t offset) const;
  void mvSetInt(size_t offset, int32_t v);
  std::array<uint8_t, kSize> bytes_;
};
