// The status frame that the server sends while a client waits for a replication
// download: int32 marker -1, int32 body length n, body. Body: int32 version 1, the five
// int32 status values in field order, the item name (counted text).
// Failures are CWinSocketExceptions as for CHeader, naming
// "InfoHeader::mvReceiveHeader" / "InfoHeader::mvSendHeader".
#pragma once

#include <cstdint>
#include <string>

class Blob;
class CWinSocket;

class InfoHeader {
 public:
  static constexpr int32_t kBodyVersion = 1;
  static constexpr int32_t kMarker = -1;
  static constexpr int kDefaultTimeout = 60;
  // Five numbers and an item name: far less than this.
  static constexpr int32_t kMaxBodyLength = 1024 * 1024;
  // The state of a download that has ended.
  static constexpr int32_t kStateFinished = 2;

  InfoHeader() = default;
  virtual ~InfoHeader() = default;

  // Writes the frame with 60-second time-outs.
  void mvSendHeader(CWinSocket& socket) const;
  // Reads a frame and parses its body (time-out 0 = 60 s).
  void mvReceiveHeader(CWinSocket& socket, int timeoutSeconds = 0);

  // False when the body version is not 1; a short body throws std::runtime_error.
  bool mbParseBody(Blob& blob);
  void mvWriteBody(Blob& blob) const;

  // The download job's state, the amount to fetch, the amount fetched, the number of
  // the current item, the number of items, and the current item's name.
  int32_t state = 0;
  int32_t toFetch = 0;
  int32_t fetched = 0;
  int32_t currentItem = 0;
  int32_t itemCount = 0;
  std::string itemName;
};
