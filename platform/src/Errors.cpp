// The COM error exception, the errno mappings and the system message table.
#include "platform/Errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/CodeNames.h"
#include "platform/ResultCodes.h"

namespace plat {

// ---- ComError ----

namespace {

// "0x%08X: <text>" where the text is the description, else the code's name, else the
// system message; the bare number when there is none of them.
std::string describe(HRESULT hr, const std::string& description) {
  // Ten characters and the terminator fit the 16 bytes. With no description and no name for the
  // code, 0x80070005 becomes "0x80070005: Access is denied."
  char num[16];
  std::snprintf(num, sizeof num, "0x%08X", static_cast<unsigned>(hr));
  std::string text = description;
  if (text.empty()) text = resultCodeName(hr);
  // A failed lookup leaves text as it was, which is empty here, and the return below then gives
  // the bare number.
  if (text.empty()) systemMessage(hr, text);
  return text.empty() ? std::string(num) : std::string(num) + ": " + text;
}

}  // namespace

// Takes over one reference to info, which the destructor gives back. With addRef false the
// caller's own reference passes to this object and the caller must not release it; with addRef
// true the caller keeps its reference and a second one is taken here. A null info is accepted and
// leaves the error with its number only.
ComError::ComError(HRESULT hr, IErrorInfo* info, bool addRef) : hr_(hr), info_(info) {
  if (info_ && addRef) info_->AddRef();
  try {
    // Description() reads through info_, so info_ must be set before this line. Both the read and
    // the joining of the strings allocate memory, which is why they stand inside the try.
    what_ = describe(hr_, Description());
  } catch (const std::exception&) {
    // An error being raised must not raise another: what() falls back to "COM error".
  }
}

// Wraps the description in a new error-info object, so that Description() finds it the same way as
// for an error taken from the thread. An empty description makes no object, and what() then rests
// on the code's name or system message.
ComError::ComError(HRESULT hr, const std::string& description) : hr_(hr) {
  if (!description.empty()) {
    ICreateErrorInfo* create = nullptr;
    // A failure here is not reported: the exception still goes out with its code, and what_ still
    // carries the text because it is built from the parameter and not from info_.
    if (SUCCEEDED(CreateErrorInfo(&create))) {
      create->SetDescription(description);
      // The object starts with one reference, held by create. QueryInterface adds a second one for
      // info_, and the Release below drops the first, so info_ is left as the sole owner.
      // Releasing before the query would destroy the object too early.
      create->QueryInterface(IID_OF(IErrorInfo), reinterpret_cast<void**>(&info_));
      create->Release();
    }
  }
  try {
    what_ = describe(hr_, description);
  } catch (const std::exception&) {
    // An error being raised must not raise another: what() falls back to "COM error".
  }
}

// Both copies share one error-info object, each with a reference of its own. The reference is
// taken in the body, after what_ has been copied: if that copy throws, no destructor runs for the
// unfinished object, and no reference has been taken that would leak.
ComError::ComError(const ComError& o) : std::exception(o), hr_(o.hr_), info_(o.info_), what_(o.what_) {
  if (info_) info_->AddRef();
}

// The new reference is taken before the old one is dropped, so an object shared by both sides goes
// from, say, 2 references to 3 and back to 2. The string is copied last: if that throws, info_
// already matches the reference held and the destructor still releases the right object.
ComError& ComError::operator=(const ComError& o) {
  if (this != &o) {
    if (o.info_) o.info_->AddRef();
    if (info_) info_->Release();
    hr_ = o.hr_;
    info_ = o.info_;
    what_ = o.what_;
  }
  return *this;
}

// Gives back the single reference that each constructor or assignment left in info_.
ComError::~ComError() {
  if (info_) info_->Release();
}

// Gives an empty string when there is no error-info object. The result of GetDescription is not
// looked at, so a call that fills in nothing also reads as an empty description.
std::string ComError::Description() const {
  std::string text;
  if (info_) info_->GetDescription(text);
  return text;
}

// describe() gives at least the number, so what_ is empty only when building it threw. The pointer
// belongs to what_ and lasts until this object is assigned to or destroyed.
const char* ComError::what() const noexcept { return what_.empty() ? "COM error" : what_.c_str(); }

// The description travels inside the exception alone; the thread's error-info slot is neither read
// nor set.
void throwComError(HRESULT hr, const std::string& description) { throw ComError(hr, description); }

// Throws with the best description at hand: the thread's error info, else the fallback, else none.
// The info found is not checked against hr, so call this straight after the failing call, before
// another one can fill the slot.
void throwWithErrorInfo(HRESULT hr, const char* fallback) {
  IErrorInfo* info = nullptr;
  // GetErrorInfo empties the thread's slot and hands over its reference, hence the false: the
  // exception adopts that reference instead of adding one. The test is for S_OK and not SUCCEEDED,
  // because an empty slot answers S_FALSE, which is a success code too.
  if (GetErrorInfo(0, &info) == S_OK && info) throw ComError(hr, info, false);
  // An empty fallback string makes no error-info object and has the same effect on what() as
  // giving no description.
  if (fallback) throw ComError(hr, std::string(fallback));
  throw ComError(hr);
}

// ---- errno mappings ----

// Errors without a closer Win32 meaning give ERROR_INTERNAL_ERROR, which no caller
// mistakes for a specific condition. EAGAIN (a resource that is momentarily not
// available) gives ERROR_BUSY; callers that know it came from a byte-range lock map
// it to ERROR_LOCK_VIOLATION themselves.
LONG win32FromErrno(int err) {
  // Several errno values may share one result, so the mapping cannot be undone: code that must
  // tell them apart has to look at errno before calling this.
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;  // opening a directory as a file
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    // This is number 183, not the separate "The file exists." (80), so a caller comparing against
    // the latter will not match.
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    // A used-up quota is reported like a full disk, since in both cases the write finds no room.
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
      return ERROR_BUSY;
    // Linux gives ETXTBSY when a running program's file is opened for writing, which comes closest
    // to a file held open by another process.
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EAGAIN:
      return ERROR_BUSY;
#if EWOULDBLOCK != EAGAIN
    // Linux gives both names one value, and a second case label with the same value would not
    // compile. The label therefore exists only where the values differ.
    case EWOULDBLOCK:
      return ERROR_BUSY;
#endif
    case EIO:
      return ERROR_IO_DEVICE;
    case ENXIO:
    case ENODEV:
      return ERROR_NOT_READY;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case ECONNREFUSED:
      return ERROR_CONNECTION_REFUSED;
    case ECONNRESET:
      return ERROR_NETNAME_DELETED;
    case EHOSTUNREACH:
    case ENETUNREACH:
      return ERROR_BAD_NETPATH;
    case ECANCELED:
      return ERROR_CANCELLED;
    case EINTR:
      return ERROR_OPERATION_ABORTED;
    case EFAULT:
      return ERROR_NOACCESS;
    case EILSEQ:
      return ERROR_NO_UNICODE_TRANSLATION;
    case ENOSYS:
      return ERROR_CALL_NOT_IMPLEMENTED;
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
#if ENOTSUP != EOPNOTSUPP
    // Guarded for the same reason as EWOULDBLOCK: on Linux ENOTSUP and EOPNOTSUPP are one number.
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
#endif
    default:
      return ERROR_INTERNAL_ERROR;
  }
}

// EPIPE is a send after the connection went away. Our own code never sends after
// shutting its side down, so on a server it means the peer closed or reset the
// connection, which Windows reports as WSAECONNRESET. Errors without a socket meaning
// give WSASYSCALLFAILURE.
LONG wsaFromErrno(int err) {
  // errnoFromWsa searches this switch backwards, so a new case that shares a Windows number with
  // an existing one can change what that function returns.
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    // A socket caller can recognise "try again later" by this number alone, whereas win32FromErrno
    // gives ERROR_BUSY for both EAGAIN and EBUSY.
    case EAGAIN:
      return WSAEWOULDBLOCK;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
      return WSAEWOULDBLOCK;
#endif
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
      return WSAEOPNOTSUPP;
#endif
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    // Missing buffer space and missing memory share one number here; the way back gives ENOBUFS.
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ELOOP:
      return WSAELOOP;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      return WSASYSCALLFAILURE;
  }
}

// Tries the errno values from 200 down to 1 through wsaFromErrno and returns the first that gives
// the wanted number. For WSAECONNRESET on Linux, ECONNRESET (104) is reached before EPIPE (32), so
// 104 is returned. Zero means either success or no matching errno, so a caller that must know
// which has to check wsaError itself.
int errnoFromWsa(LONG wsaError) {
  // WSASYSCALLFAILURE must be stopped here. It is the default result of wsaFromErrno, so the loop
  // would match at once on 200, which is no errno on Linux, and return that.
  if (wsaError == 0 || wsaError == WSASYSCALLFAILURE) return 0;
  // The inverse of the table above, from the highest errno down, so that where two
  // errno values give one Windows number the socket's own wins (ECONNRESET over EPIPE,
  // EACCES over EPERM, ENOBUFS over ENOMEM, EMFILE over ENFILE).
  for (int err = 200; err > 0; --err)
    if (wsaFromErrno(err) == wsaError) return err;
  // Reached for numbers the switch does not produce, such as the name lookup error 11001.
  return 0;
}

// ---- system messages ----

namespace {

// A row of the three tables below. The code is the bare number in the Win32 table and the full
// 32-bit value in the other two, so a lookup must use the form its table holds. It is unsigned,
// and a HRESULT has to be cast before it is compared.
struct Message {
  uint32_t code;
  const char* text;
};

// Win32 and Windows Sockets error numbers (facility 7, also given bare).
const Message kWin32Messages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {64, "The specified network name is no longer available."},
    {65, "Network access is denied."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1014,
     "One of the files in the registry database had to be recovered by use of a log or alternate copy. "
     "The recovery was successful."},
    {1015,
     "The registry is corrupted. The structure of one of the files containing registry data is "
     "corrupted, or the system's memory image of the file is corrupted, or the file could not be "
     "recovered because the alternate copy or log was absent or corrupted."},
    {1016,
     "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, "
     "or write out, or flush, one of the files that contain the system's image of the registry."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1021, "Cannot create a stable subkey under a volatile parent key."},
    {1052, "The requested control is not valid for this service."},
    {1056, "An instance of the service is already running."},
    {1060, "The specified service does not exist as an installed service."},
    {1062, "The service has not been started."},
    {1066, "The service has returned a service-specific error code."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1223, "The operation was canceled by the user."},
    {1225, "The remote computer refused the network connection."},
    {1326, "The user name or password is incorrect."},
    {1359, "An internal error occurred."},
    {1460, "This operation returned because the timeout period expired."},
    {1602, "User cancelled installation."},
    {1603, "Fatal error during installation."},
    {1921, "The name of the file cannot be resolved by the system."},
    {5023, "The group or resource is not in the correct state to perform the requested operation."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10039, "A required address was omitted from an operation on a socket."},
    {10040,
     "A message sent on a datagram socket was larger than the internal message buffer or some other "
     "network limit, or the buffer used to receive a datagram into was smaller than the datagram "
     "itself."},
    {10041,
     "A protocol was specified in the socket function call that does not support the semantics of the "
     "socket type requested."},
    {10042,
     "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt "
     "call."},
    {10043,
     "The requested protocol has not been configured into the system, or no implementation for it "
     "exists."},
    {10044, "The support for the specified socket type does not exist in this address family."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10046, "The protocol family has not been configured into the system or no implementation for it exists."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052,
     "The connection has been broken due to keep-alive activity detecting a failure while the operation "
     "was in progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055,
     "An operation on a socket could not be performed because the system lacked sufficient buffer space "
     "or because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057,
     "A request to send or receive data was disallowed because the socket is not connected and (when "
     "sending on a datagram socket using a sendto call) no address was supplied."},
    {10058,
     "A request to send or receive data was disallowed because the socket had already been shut down in "
     "that direction with a previous shutdown call."},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after a period "
     "of time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10062, "Cannot translate name."},
    {10063, "Name component or name was too long."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {11001, "No such host is known."},
    {11002,
     "This is usually a temporary error during hostname resolution and means that the local server did "
     "not receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
};

// Codes of the other facilities, by their full value.
const Message kComMessages[] = {
    {0x80004001u, "Not implemented"},
    {0x80004002u, "No such interface supported"},
    {0x80004003u, "Invalid pointer"},
    {0x80004004u, "Operation aborted"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x80010106u, "Cannot change thread mode after it is set."},
    {0x80020005u, "Type mismatch."},
    {0x80040110u, "Class does not support aggregation (or class object is remote)"},
    {0x80040111u, "ClassFactory cannot supply requested class"},
    {0x80040150u, "Could not read key from registry"},
    {0x80040151u, "Could not write key to registry"},
    {0x80040154u, "Class not registered"},
    {0x800401F0u, "CoInitialize has not been called."},
    {0x800401F9u, "Error in the DLL"},
};

// The names of the system's own codes that the result-code table has no row for: the
// codes our layer returns from the errno mapping and the COM stand-ins. Only names; the
// texts are the system messages above.
const Message kSystemCodeNames[] = {
    {0x80004002u, "E_NOINTERFACE"},         {0x80004004u, "E_ABORT"},
    {0x80070005u, "E_ACCESSDENIED"},        {0x80070006u, "E_HANDLE"},
    {0x80040110u, "CLASS_E_NOAGGREGATION"}, {0x80040111u, "CLASS_E_CLASSNOTAVAILABLE"},
    {0x80040154u, "REGDB_E_CLASSNOTREG"},   {0x800401F0u, "CO_E_NOTINITIALIZED"},
};

// Looks through the table from the start, so rows need no order, and the first of two equal codes
// would win. The array's size is deduced from the argument, so adding a row needs no other change.
// The returned pointer is to a string literal and stays valid for the whole run.
template <size_t N>
const char* find(const Message (&table)[N], uint32_t code) {
  for (const Message& m : table) {
    if (m.code == code) return m.text;
  }
  return nullptr;
}

}  // namespace

// Accepts a full HRESULT or a bare Win32 or socket number. On false, out is left untouched;
// describe() relies on that to see that no text was found.
bool systemMessage(HRESULT hr, std::string& out) {
  uint32_t code = static_cast<uint32_t>(hr);
  // Brings a bare number into the facility 7 form, so that both spellings take the same branch
  // below: 5 becomes 0x80070005, and 10054 (0x2746) becomes 0x80072746.
  if (code >= 1 && code <= 0xFFFF) code = static_cast<uint32_t>(HRESULT_FROM_WIN32(static_cast<LONG>(code)));
  const char* text = nullptr;
  // Zero has no facility bits and would otherwise be looked up in the COM table, which has no row
  // for it.
  if (code == 0) {
    text = find(kWin32Messages, 0);
  } else if ((code & 0xFFFF0000u) == 0x80070000u) {
    // The low 16 bits are the Win32 number again: 0x80070005 gives 5, and 0x80072746 gives 10054.
    text = find(kWin32Messages, code & 0xFFFFu);
  } else {
    // These codes are looked up whole, because the same low half can mean something else in
    // another facility: 0x80004005 is "Unspecified error", while 0x80070005 is "Access is denied."
    text = find(kComMessages, code);
  }
  if (!text) return false;
  out = text;
  return true;
}

// Takes the number as a parameter, so the caller should save errno before any call that may change
// it. ENOENT gives "No such file or directory (ENOENT)" in the C locale.
std::string errnoText(int err) {
  // A GNU extension that returns null for a number it does not know; 9999, for example, is then
  // shown as "errno 9999" in the brackets.
  const char* name = ::strerrorname_np(err);
  return std::string(std::strerror(err)) + " (" + (name ? name : "errno " + std::to_string(err)) + ")";
}

}  // namespace plat

// Names a code by the first source that knows it: the result-code table, the system names above,
// the numbered range, and last the plain hexadecimal value. It stands outside the namespace but
// uses find() and a table from its unnamed part, so it must stay in this source file.
std::string gzGetCodeName(HRESULT code) {
  const char* name = plat::resultCodeName(code);
  // A null pointer and an empty name both count as no name, and the search goes on.
  if (name && *name) return name;
  if (const char* system = plat::find(plat::kSystemCodeNames, static_cast<uint32_t>(code))) return system;
  // Both ends belong to the range, which spans 147 codes. The casts give the bounds the type of
  // code, so that the comparisons and the subtraction below work on like values.
  constexpr HRESULT kFirstRce = static_cast<HRESULT>(0x80040432u), kLastRce = static_cast<HRESULT>(0x800404C4u);
  // The suffix is the decimal distance from the first code: 0x80040432 ends in 0, 0x80040440 in 14
  // and 0x800404C4 in 146. Codes that already have a name in one of the tables do not get here.
  if (code >= kFirstRce && code <= kLastRce) return "E_ZLC_RCE_ERR_" + std::to_string(code - kFirstRce);
  char text[16];
  // Not padded, unlike the number in describe(): an unnamed 0x12 reads "0x12" here and
  // "0x00000012" there. At most ten characters and the terminator are written.
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(code));
  return text;
}
