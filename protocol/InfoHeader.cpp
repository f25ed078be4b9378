#include "InfoHeader.h"

#include "Blob.h"
#include "CWinSocket.h"
#include "FrameHelpers.h"

bool InfoHeader::mbParseBody(Blob& blob) {
  uint32_t version = 0;
  blob >> version;
  if (version != static_cast<uint32_t>(kBodyVersion)) return false;
  blob >> state >> toFetch >> fetched >> currentItem >> itemCount >> itemName;
  return true;
}

void InfoHeader::mvWriteBody(Blob& blob) const {
  blob << kBodyVersion << state << toFetch << fetched << currentItem << itemCount << itemName;
}

void InfoHeader::mvSendHeader(CWinSocket& socket) const {
  static const char* const kRoutine = "InfoHeader::mvSendHeader";
  Blob body;
  frames::buildBody(body, kRoutine, [this](Blob& b) { mvWriteBody(b); });
  frames::writeInt32(socket, kMarker, kDefaultTimeout, kRoutine);
  frames::sendBody(socket, body, kDefaultTimeout, kRoutine);
}

void InfoHeader::mvReceiveHeader(CWinSocket& socket, int timeoutSeconds) {
  static const char* const kRoutine = "InfoHeader::mvReceiveHeader";
  const int timeout = timeoutSeconds == 0 ? kDefaultTimeout : timeoutSeconds;
  if (frames::readInt32(socket, timeout, kRoutine) != kMarker) frames::throwInvalidVersion(kRoutine);
  frames::receiveBody(socket, timeout, kMaxBodyLength, kRoutine, [this](Blob& b) { return mbParseBody(b); });
}
