/*
 * Runs the client's half of a token exchange as one straight conversation: settle on a package,
 * read the principal if one is expected, then swap tokens until either side ends it. Counts,
 * answers and statuses are int32 words, and each read or write gets the caller's time-out. A
 * failure of the local security context comes back in the outcome's error text, while bad lengths,
 * a missing package and an endless exchange are thrown.
 */
#include "TokenExchange.h"

#include <stdexcept>
#include <vector>

#include "FrameHelpers.h"
#include "SecMech.h"
#include "platform/Text.h"

namespace cvclient {
namespace {

// The largest text or token taken from the server.
constexpr int32_t kMaxUnit = 1 << 20;
// Bounds the token loop, so a server that keeps asking for more cannot hold the client forever.
constexpr int kMaxSteps = 16;

constexpr const char* kRoutine = "gRunTokenExchange";

int32_t readInt(CWinSocket& s, int timeout) { return frames::readInt32(s, timeout, kRoutine); }
void writeInt(CWinSocket& s, int32_t v, int timeout) { frames::writeInt32(s, v, timeout, kRoutine); }

}  // namespace

TokenExchangeOutcome gRunTokenExchange(CWinSocket& cipher, const std::string& package, bool expectServiceName, int t) {
  TokenExchangeOutcome outcome;
  auto readText = [&](int32_t n) {
    // The length comes from the server, so it is checked before it sizes a buffer; an odd count
    // cannot be whole UTF-16 units.
    if (n < 2 || n > kMaxUnit || n % 2 != 0) throw std::runtime_error("Invalid text length " + std::to_string(n) + ".");
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    cipher.mvRead(bytes.data(), n, t);
    // Trailing NUL units are dropped in pairs: the bytes 41 00 00 00 shrink from 4 to 2 and give
    // "A".
    size_t units = bytes.size();
    while (units >= 2 && bytes[units - 1] == 0 && bytes[units - 2] == 0) units -= 2;
    return plat::fromUtf16le(bytes.data(), units);
  };
  // The offer: one package after the other, ended by 0.
  for (;;) {
    const int32_t n = readInt(cipher, t);
    if (n == 0) break;
    const std::string offered = readText(n);
    // Only the first match is taken. Later offers are still read and answered with 1, up to the
    // closing 0, or the next read would start in the middle of the offer.
    const bool take = outcome.acceptedPackage.empty() && plat::iequals(offered, package);
    if (take) outcome.acceptedPackage = offered;
    writeInt(cipher, take ? 0 : 1, t);
  }
  if (outcome.acceptedPackage.empty())
    throw std::runtime_error("The server did not offer the package " + package + ".");
  if (expectServiceName) {
    const int32_t n = readInt(cipher, t);
    if (n != 0) outcome.serviceName = readText(n);
  }
  SecContext context(SecContext::Role::Initiator, outcome.acceptedPackage, outcome.serviceName);
  std::vector<uint8_t> in, out;
  for (int step = 0; step < kMaxSteps; ++step) {
    const SecContext::Step s = context.meStep(in, out);
    if (s == SecContext::Step::Failed) {
      // The server waits for a status word at this point, so it is told of the failure; no token
      // length follows.
      writeInt(cipher, kSecLogonDenied, t);
      outcome.error = context.mzError();
      return outcome;
    }
    writeInt(cipher, s == SecContext::Step::Continue ? kSecContinueNeeded : kSecOk, t);
    writeInt(cipher, static_cast<int32_t>(out.size()), t);
    if (!out.empty()) cipher.miWrite(out.data(), static_cast<int>(out.size()), t);
    const int32_t status = readInt(cipher, t);
    if (status == kSecContinueNeeded || status == kSecCompleteAndContinue) {
      const int32_t n = readInt(cipher, t);
      if (n < 0 || n > kMaxUnit) throw std::runtime_error("Invalid token length " + std::to_string(n) + ".");
      in.assign(static_cast<size_t>(n), 0);
      if (n > 0) cipher.mvRead(in.data(), n, t);
      continue;
    }
    // The server's context is done (or failed): no group identifiers from this client.
    if (status >= 0) writeInt(cipher, 0, t);
    // A negative status skips the group count. A positive one other than kSecOk gets the count but
    // still leaves complete false.
    outcome.complete = status == kSecOk;
    return outcome;
  }
  throw std::runtime_error("The token exchange did not end.");
}

}  // namespace cvclient
