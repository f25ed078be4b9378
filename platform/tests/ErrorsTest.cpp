// The COM error exception, the errno mappings and the system message table.
#include "platform/Errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/CodeNames.h"
#include "platform/ResultCodes.h"

namespace {

// Compares tables of known pairs with the functions that turn errno numbers into Win32, HRESULT
// and socket codes, and codes into texts and names. The exception tests build on this: the text of
// a ComError joins its code with its description, or else with a system text or a code name. They
// also follow the reference counts of the error object behind the description through copying,
// assigning and adopting, since the exception shares that object and has to release it.
TEST(ErrnoMapping, Win32Table) {
  struct Row {
    int err;
    LONG win32;
  };
  // Several errno numbers share one code, so the mapping cannot be turned round: EMFILE and ENFILE
  // both give 4. On Linux EAGAIN and EWOULDBLOCK are one number, as are EOPNOTSUPP and ENOTSUP, so
  // their rows must agree. Numbers outside the table, 9999 and -1, give ERROR_INTERNAL_ERROR.
  const Row rows[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, 2},
      {ENOTDIR, 3},
      {EMFILE, 4},
      {ENFILE, 4},
      {EACCES, 5},
      {EPERM, 5},
      {EISDIR, 5},
      {EBADF, 6},
      {ENOMEM, 8},
      {EEXIST, 183},
      {EINVAL, 87},
      {ENOSPC, 112},
      {EDQUOT, 112},
      {EROFS, 19},
      {ENAMETOOLONG, 206},
      {ENOTEMPTY, 145},
      {EBUSY, 170},
      {EAGAIN, 170},
      {EWOULDBLOCK, 170},
      {EIO, 1117},
      {ETIMEDOUT, 1460},
      {EPIPE, 109},
      {EXDEV, 17},
      {ELOOP, 1921},
      {ECONNREFUSED, 1225},
      {ECANCELED, 1223},
      {ENOSYS, 120},
      {EOPNOTSUPP, 50},
      {ENOTSUP, 50},
      {ETXTBSY, 32},
      {EFBIG, 223},
      {EILSEQ, 1113},
      {EINTR, 995},
      {9999, ERROR_INTERNAL_ERROR},
      {-1, ERROR_INTERNAL_ERROR},
  };
  for (const Row& r : rows) EXPECT_EQ(plat::win32FromErrno(r.err), r.win32) << "errno " << r.err;
}

TEST(ErrnoMapping, HresultFromErrno) {
  // The Win32 code 2 goes into the low 16 bits below 0x8007. Zero is the exception and must stay
  // S_OK, since 0x80070000 would count as a failure.
  EXPECT_EQ(plat::hresultFromErrno(ENOENT), static_cast<HRESULT>(0x80070002u));
  EXPECT_EQ(plat::hresultFromErrno(EACCES), E_ACCESSDENIED);
  EXPECT_EQ(plat::hresultFromErrno(0), S_OK);
}

TEST(ErrnoMapping, SocketTable) {
  struct Row {
    int err;
    LONG wsa;
  };
  // The same errno gives another code here than in the Win32 table: EPIPE is 10054 and not 109,
  // EACCES 10013 and not 5. ENOENT is no socket error and falls to WSASYSCALLFAILURE.
  const Row rows[] = {
      {0, 0},
      {EINTR, 10004},
      {EBADF, 10009},
      {EACCES, 10013},
      {EFAULT, 10014},
      {EINVAL, 10022},
      {EMFILE, 10024},
      {EAGAIN, 10035},
      {EWOULDBLOCK, 10035},
      {EINPROGRESS, 10036},
      {EALREADY, 10037},
      {ENOTSOCK, 10038},
      {EDESTADDRREQ, 10039},
      {EMSGSIZE, 10040},
      {EPROTOTYPE, 10041},
      {ENOPROTOOPT, 10042},
      {EPROTONOSUPPORT, 10043},
      {ESOCKTNOSUPPORT, 10044},
      {EOPNOTSUPP, 10045},
      {EPFNOSUPPORT, 10046},
      {EAFNOSUPPORT, 10047},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},
      {ENETUNREACH, 10051},
      {ENETRESET, 10052},
      {ECONNABORTED, 10053},
      {ECONNRESET, 10054},
      {EPIPE, 10054},  // the peer went away
      {ENOBUFS, 10055},
      {EISCONN, 10056},
      {ENOTCONN, 10057},
      {ESHUTDOWN, 10058},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {ELOOP, 10062},
      {ENAMETOOLONG, 10063},
      {EHOSTDOWN, 10064},
      {EHOSTUNREACH, 10065},
      {ENOENT, WSASYSCALLFAILURE},
  };
  for (const Row& r : rows) EXPECT_EQ(plat::wsaFromErrno(r.err), r.wsa) << "errno " << r.err;
}

TEST(SystemMessage, WindowsTexts) {
  struct Row {
    uint32_t code;
    const char* text;
  };
  // Codes that begin with 0x8007 carry a Win32 or socket number in their low 16 bits: 0x80070070
  // is 112 and 0x8007274C is 10060. Those that begin with 0x8000 or 0x8004 have texts of their
  // own.
  const Row rows[] = {
      {0x80070005u, "Access is denied."},
      {0x80070002u, "The system cannot find the file specified."},
      {0x80070003u, "The system cannot find the path specified."},
      {0x80070057u, "The parameter is incorrect."},
      {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
      {0x80070070u, "There is not enough space on the disk."},
      {0x800700B7u, "Cannot create a file when that file already exists."},
      {0x80070020u, "The process cannot access the file because it is being used by another process."},
      {0x8007007Bu, "The filename, directory name, or volume label syntax is incorrect."},
      {0x80070006u, "The handle is invalid."},
      {0x80070103u, "No more data is available."},
      {0x800700EAu, "More data is available."},
      {0x800703FAu, "Illegal operation attempted on a registry key that has been marked for deletion."},
      {0x80004005u, "Unspecified error"},
      {0x80004001u, "Not implemented"},
      {0x80004002u, "No such interface supported"},
      {0x80040154u, "Class not registered"},
      {0x8007274Cu,
       "A connection attempt failed because the connected party did not properly respond after a period of "
       "time, or established connection failed because connected host has failed to respond."},
      {0x8007274Du, "No connection could be made because the target machine actively refused it."},
      {0x80072746u, "An existing connection was forcibly closed by the remote host."},
      {0x80072740u, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
      {0x80072AF9u, "No such host is known."},
  };
  for (const Row& r : rows) {
    std::string text;
    // Has to stop the test on failure, because text would then be empty and back() on an empty
    // string is undefined.
    ASSERT_TRUE(plat::systemMessage(static_cast<HRESULT>(r.code), text)) << std::hex << r.code;
    EXPECT_EQ(text, r.text);
    EXPECT_NE(text.back(), '\n');
  }
  std::string corrupt;
  // Only the first sentence is compared; the rest of this message may differ.
  ASSERT_TRUE(plat::systemMessage(HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT), corrupt));
  EXPECT_EQ(corrupt.rfind("The registry is corrupted. ", 0), 0u);
}

// A plain number finds the same text as its HRESULT: 5 as 0x80070005, and 10054 (0x2746) as
// 0x80072746.
TEST(SystemMessage, BareWin32Numbers) {
  std::string text;
  ASSERT_TRUE(plat::systemMessage(5, text));
  EXPECT_EQ(text, "Access is denied.");
  ASSERT_TRUE(plat::systemMessage(WSAECONNRESET, text));
  EXPECT_EQ(text, "An existing connection was forcibly closed by the remote host.");
}

TEST(SystemMessage, UnknownCodes) {
  // Filled beforehand to show that a failed lookup leaves the caller's string as it was.
  // 0x8007FFFE fails although it has the Win32 form, because its number has no text.
  std::string text = "unchanged";
  EXPECT_FALSE(plat::systemMessage(static_cast<HRESULT>(0x8004FFF0u), text));
  EXPECT_FALSE(plat::systemMessage(static_cast<HRESULT>(0xC0000001u), text));
  EXPECT_FALSE(plat::systemMessage(static_cast<HRESULT>(0x8007FFFEu), text));
  EXPECT_EQ(text, "unchanged");
}

TEST(ComError, CarriesCodeAndDescription) {
  plat::ComError e(E_ZLC_WAIT, "busy here");
  EXPECT_EQ(e.Error(), E_ZLC_WAIT);
  EXPECT_EQ(e.Description(), "busy here");
  ASSERT_NE(e.ErrorInfo(), nullptr);
  EXPECT_STREQ(e.what(), "0x80040426: busy here");
}

// Shows what stands in for a missing description: a code name for E_ZLC_WAIT, the system text for
// E_ACCESSDENIED although that code has a name too, and the bare number where neither is known.
TEST(ComError, WithoutDescriptionNamesTheCode) {
  plat::ComError named(E_ZLC_WAIT);
  EXPECT_EQ(named.ErrorInfo(), nullptr);
  EXPECT_EQ(named.Description(), "");
  EXPECT_STREQ(named.what(), "0x80040426: E_ZLC_WAIT");

  // An empty description counts as none, so no error object is made for it.
  plat::ComError system(E_ACCESSDENIED, std::string());
  EXPECT_EQ(system.ErrorInfo(), nullptr);
  EXPECT_STREQ(system.what(), "0x80070005: Access is denied.");

  plat::ComError bare(static_cast<HRESULT>(0xC0000001u));
  EXPECT_STREQ(bare.what(), "0xC0000001");
}

TEST(ComError, CopyKeepsTheDescription) {
  // Taken before the first exception and compared after the block, so that an error object left
  // over by a copy or an assignment shows up.
  long before = plat::comObjectCount();
  {
    // Held in an optional so that it can be destroyed while the copy lives; the copy then has to
    // keep the error object alive by itself.
    std::optional<plat::ComError> original;
    original.emplace(E_FAIL, "it broke");
    plat::ComError copy(*original);
    original.reset();
    EXPECT_EQ(copy.Error(), E_FAIL);
    EXPECT_EQ(copy.Description(), "it broke");

    plat::ComError assigned(E_NOTIMPL);
    assigned = copy;
    EXPECT_EQ(assigned.Error(), E_FAIL);
    EXPECT_EQ(assigned.Description(), "it broke");
    EXPECT_STREQ(assigned.what(), copy.what());
    // An assignment that released the old error object before taking the new one would lose the
    // text here, where both are the same.
    plat::ComError& same = assigned;
    assigned = same;  // self-assignment keeps it
    EXPECT_EQ(assigned.Description(), "it broke");
  }
  EXPECT_EQ(plat::comObjectCount().load(), before);
}

TEST(ComError, AdoptsOrSharesErrorInfo) {
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  create->SetDescription("shared");
  IErrorInfo* info = nullptr;
  // The query adds a second reference and the Release() below drops the first, so info is then the
  // only one.
  ASSERT_EQ(create->QueryInterface(IID_OF(IErrorInfo), reinterpret_cast<void**>(&info)), S_OK);
  create->Release();
  {
    plat::ComError shared(E_FAIL, info);  // takes a reference of its own
    EXPECT_EQ(shared.Description(), "shared");
  }
  // AddRef() returns the new count. 2 shows that shared gave its reference back when it was
  // destroyed; the Release() after it returns to 1.
  EXPECT_EQ(info->AddRef(), 2u);  // still alive: ours plus this one
  info->Release();
  // There is no Release() after this, because the exception's destructor drops the last reference;
  // one more here would free the object twice.
  plat::ComError adopting(E_FAIL, info, false);  // takes over our reference
  EXPECT_EQ(adopting.Description(), "shared");
}

TEST(ComError, ThrowComError) {
  try {
    plat::throwComError(E_INVALIDARG, "bad argument");
    // Reached only if nothing was thrown; without it a function that simply returned would pass.
    FAIL() << "no exception";
  } catch (const plat::ComError& e) {
    EXPECT_EQ(e.Error(), E_INVALIDARG);
    EXPECT_EQ(e.Description(), "bad argument");
  }
  try {
    plat::throwComError(E_INVALIDARG);
    FAIL() << "no exception";
  } catch (const plat::ComError& e) {
    EXPECT_EQ(e.Error(), E_INVALIDARG);
    EXPECT_EQ(e.ErrorInfo(), nullptr);
  }
}

}  // namespace

namespace {

TEST(CodeName, TableRowsRevisionControlRangeAndOtherCodes) {
  // Within the E_ZLC_RCE_ERR_ range the name ends in the distance from 0x80040432: 0x800404C4 is
  // 0x92 further, hence 146, and the next code already has a name of its own. A code without a
  // name is given in hex and not filled up with zeros, so 0x1234ABC keeps its seven digits.
  const struct {
    HRESULT code;
    const char* name;
  } cases[] = {
      {0, "S_OK"},
      {1, "S_FALSE"},
      {static_cast<HRESULT>(0x80040226u), "E_KESH_CANCELLED_BY_USER"},
      {static_cast<HRESULT>(0x80040407u), "E_ZLC_IO_ERROR"},
      {static_cast<HRESULT>(0x80040426u), "E_ZLC_WAIT"},
      {static_cast<HRESULT>(0x80040432u), "E_ZLC_RCE_ERR_0"},
      {static_cast<HRESULT>(0x800404C4u), "E_ZLC_RCE_ERR_146"},
      {static_cast<HRESULT>(0x800404C5u), "E_ZLC_NOT_DOMAIN_MEMBER"},
      {E_ACCESSDENIED, "E_ACCESSDENIED"},
      {static_cast<HRESULT>(0x80004004u), "E_ABORT"},
      {static_cast<HRESULT>(0x80049999u), "0x80049999"},
      {0x1234ABC, "0x1234ABC"},
  };
  for (const auto& c : cases) EXPECT_EQ(gzGetCodeName(c.code), c.name);
}

}  // namespace
