// The full text, the routine chain and the copy into a caller's buffer.
#include <gtest/gtest.h>

#include <memory>

#include "platform/Boundary.h"
#include "platform/Errors.h"

#include "CWinSocketException.h"
#include "platform/ResultCodes.h"

// Checks how the socket exception builds its text, routine chain and error code, and how these
// reach a caller. Each test constructs an exception directly, so no connection is opened. The
// parameterised cases fix the suffix derived from the socket error number; later tests copy the
// finished text into narrow and UTF-16 buffers of chosen sizes. The last tests throw the exception
// and read it back through a base-class reference or as a boundary result code.
struct FullTextCase {
  int error;
  const char* expected;
};

class FullText : public ::testing::TestWithParam<FullTextCase> {};

TEST_P(FullText, Format) {
  // Code, text and routine stay the same in each case, so only the error number can change the
  // result. Zero adds no suffix, and 10107 shows the numeric form used when no symbolic name is
  // given.
  CWinSocketException e(E_ZLC_SOCKET_CANT_SEND, "Could not send data to 10.0.0.1.", "CWinSocket::miSend",
                        GetParam().error);
  EXPECT_EQ(e.mzGetErrorText(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, FullText,
    ::testing::Values(
        FullTextCase{0, "Could not send data to 10.0.0.1."},
        FullTextCase{10054, "Could not send data to 10.0.0.1. (ECONNRESET: Connection reset by peer)"},
        FullTextCase{10060, "Could not send data to 10.0.0.1. (ETIMEDOUT: Connection timed out)"},
        FullTextCase{10013, "Could not send data to 10.0.0.1. (EACCES: Permission denied)"},
        FullTextCase{10065, "Could not send data to 10.0.0.1. (EHOSTUNREACH: No route to host)"},
        FullTextCase{10035, "Could not send data to 10.0.0.1. (EAGAIN: Resource temporarily unavailable)"},
        FullTextCase{10038, "Could not send data to 10.0.0.1. (ENOTSOCK: Socket operation on non-socket)"},
        FullTextCase{10107, "Could not send data to 10.0.0.1. (socket error 10107)"}));

TEST(CWinSocketException, RoutineChainPutsTheNewNameFirst) {
  CWinSocketException empty(E_FAIL, "x", "", 0);
  // With an empty chain the name is stored alone, without a "<-" separator.
  empty.mvSetFunction("A");
  EXPECT_EQ(empty.mzGetFunction(), "A");

  CWinSocketException e(E_FAIL, "x", "CWinSocket::miReceive", 0);
  e.mvSetFunction("CWinSocket::mvRead");
  e.mvSetFunction("CHeader::mvReceiveHeader");
  EXPECT_EQ(e.mzGetFunction(), "CHeader::mvReceiveHeader<-CWinSocket::mvRead<-CWinSocket::miReceive");
}

TEST(CWinSocketException, ErrorMessageIsCutToTheBuffer) {
  CWinSocketException e(E_FAIL, "Could not close socket.", "CWinSocket::mvClose", 10038);
  const std::string full = e.mzGetErrorText();

  // Ten bytes hold nine characters and the terminator, so the text ends after "Could not".
  char small[10];
  ASSERT_TRUE(e.mbGetErrorMessage(small, sizeof small));
  EXPECT_EQ(std::string(small), full.substr(0, 9));

  char big[200];
  ASSERT_TRUE(e.mbGetErrorMessage(big, sizeof big));
  EXPECT_EQ(std::string(big), full);

  // The 'x' proves that the call wrote the terminator, the only thing a buffer of one can hold.
  char one[1] = {'x'};
  ASSERT_TRUE(e.mbGetErrorMessage(one, 1));
  EXPECT_EQ(one[0], '\0');

  // The cast selects the char overload; a bare nullptr would fit the char16_t one equally well.
  EXPECT_FALSE(e.mbGetErrorMessage(static_cast<char*>(nullptr), 10));
  EXPECT_FALSE(e.mbGetErrorMessage(big, 0));

  // The size counts char16_t units, not bytes.
  char16_t wide[10];
  ASSERT_TRUE(e.mbGetErrorMessage(wide, 10));
  EXPECT_EQ(std::u16string(wide), u"Could not");
}

TEST(CWinSocketException, ErrorMessageNeverSplitsACharacter) {
  // "Größe": the cut would fall inside the two bytes of "ö" (and the UTF-16 form's
  // surrogate pair below).
  CWinSocketException e(E_FAIL,
                        "Gr\xC3\xB6\xC3\x9F"
                        "e",
                        "", 0);
  // Three bytes fit before the terminator: 'G', 'r' and the first byte of "ö". That lone byte is
  // dropped, leaving "Gr".
  char buf[4];
  ASSERT_TRUE(e.mbGetErrorMessage(buf, sizeof buf));
  EXPECT_EQ(std::string(buf), "Gr");

  CWinSocketException emoji(E_FAIL, "a\xF0\x9F\x98\x80", "", 0);
  // Two units fit before the terminator, but the emoji needs two after the 'a', so it is left out
  // whole.
  char16_t wide[3];
  ASSERT_TRUE(emoji.mbGetErrorMessage(wide, 3));
  EXPECT_EQ(std::u16string(wide), u"a");
}

TEST(CWinSocketException, DefaultErrorIsTheThreadsLastSocketError) {
  // This must precede the construction, because the two-argument form takes the error from the
  // thread at that moment.
  CWinSocketException::gvSetLastSocketError(10054);
  CWinSocketException e(E_FAIL, "x");
  EXPECT_EQ(e.miGetWsaError(), 10054);
  CWinSocketException::gvSetLastSocketError(0);
  CWinSocketException none(E_FAIL, "x");
  EXPECT_EQ(none.miGetWsaError(), 0);
  EXPECT_EQ(none.mzGetErrorText(), "x");
}

TEST(CWinSocketException, ThrownByValueThroughTheBaseVirtual) {
  struct Derived : CWinSocketException {
    using CWinSocketException::CWinSocketException;
    bool mbGetErrorMessage(char* buffer, size_t size) const override {
      if (!buffer || size < 2) return false;
      buffer[0] = 'D';
      buffer[1] = '\0';
      return true;
    }
  };
  try {
    // Catching by reference keeps the Derived object; a catch by value would slice it and run the
    // base version.
    throw Derived(E_FAIL, "x", "f", 0);
  } catch (const CWinSocketException& e) {
    char buf[8];
    ASSERT_TRUE(e.mbGetErrorMessage(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), "D");
  }
}

// The socket layer's failure is the COM error of the error model: a catcher of
// plat::ComError (and the boundary helper) reads its code and its full text.
TEST(CWinSocketException, IsAComErrorWithItsCodeAndText) {
  try {
    throw CWinSocketException(E_ZLC_SOCKET_CANT_SEND, "Could not send data.", "CWinSocket::miSend", 10054);
  } catch (const plat::ComError& e) {
    EXPECT_EQ(e.Error(), E_ZLC_SOCKET_CANT_SEND);
    EXPECT_NE(std::string(e.what()).find("Could not send data. (ECONNRESET: Connection reset by peer)"),
              std::string::npos)
        << e.what();
  }
  CWinSocketException changed(E_FAIL, "x", "", 0);
  // Both getters must report the new code, whichever type the catcher uses.
  changed.mvSetCode(E_ZLC_SOCKET_CLOSED);
  EXPECT_EQ(changed.Error(), E_ZLC_SOCKET_CLOSED);
  EXPECT_EQ(changed.mhGetCode(), E_ZLC_SOCKET_CLOSED);
  EXPECT_EQ(plat::atBoundary("socket test", [] { throw CWinSocketException(E_ZLC_SOCKET_CLOSED, "gone", "", 0); }),
            E_ZLC_SOCKET_CLOSED);
}
