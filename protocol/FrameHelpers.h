// Pieces shared by the frame routines of CHeader and InfoHeader (internal).
#pragma once

#include <cstdint>
#include <functional>

#include "Blob.h"
#include "CWinSocket.h"
#include "CWinSocketException.h"

namespace frames {

constexpr const char* kInvalidVersion = "Invalid version of header received from client.";
constexpr const char* kInvalidHeader = "Invalid header received from client.";
constexpr const char* kSendFailed = "Failed sending header to server.";

[[noreturn]] void throwInvalidVersion(const char* routine);
[[noreturn]] void throwInvalidHeader(const char* routine);

// Socket calls whose failures get the routine's name in front of their chain.
void readBytes(CWinSocket& socket, void* buffer, int n, int timeout, const char* routine);
void writeBytes(CWinSocket& socket, const void* buffer, int n, int timeout, const char* routine);
int32_t readInt32(CWinSocket& socket, int timeout, const char* routine);
void writeInt32(CWinSocket& socket, int32_t value, int timeout, const char* routine);

// Reads "int32 length, body": the length is checked against maxLength before anything
// is allocated; then the body is read with one call and handed to parse (position 0).
// parse answers false for a wrong body version; a short body throws. Both are turned
// into the frame failures.
void receiveBody(CWinSocket& socket, int timeout, int32_t maxLength, const char* routine,
                 const std::function<bool(Blob&)>& parse);
// A bound that a body's first bytes decide: a body longer than `plainMax` is read in two
// receives, its first `headSize` bytes first, and refused as too long (nothing more
// reserved or read) unless `allowsLonger` accepts those bytes.
struct LongBodyRule {
  int32_t plainMax;
  int headSize;
  std::function<bool(const BYTE* head)> allowsLonger;
};
// The same for a body whose length was read already (with the frame's fixed part);
// `rule`, when given, bounds it further by its first bytes.
void receiveBodyOfLength(CWinSocket& socket, int32_t length, int timeout, int32_t maxLength, const char* routine,
                         const std::function<bool(Blob&)>& parse, const LongBodyRule* rule = nullptr);

// Builds a body through write; failures become "Failed sending header to server.".
void buildBody(Blob& body, const char* routine, const std::function<void(Blob&)>& write);
// Writes "int32 length, body".
void sendBody(CWinSocket& socket, const Blob& body, int timeout, const char* routine);

}  // namespace frames
