/*
 * Tests whether an account can open a network share and turns the errno of libsmbclient into a
 * ShareAccess. A check splits the domain from the user name, opens the share root in a client
 * context of its own and, when that is refused, asks for the server's share list in a second
 * context. The credentials live on the stack of checkShare and reach the library through a
 * callback, so they must outlive both contexts. The process-wide connector sits in a slot guarded
 * by one mutex and is created on first request.
 */
#include "ShareConnector.h"

#include <errno.h>
#include <libsmbclient.h>

#include <cstring>
#include <mutex>

#include "platform/ForeignStack.h"

const char* gzShareAccessText(ShareAccess access) {
  switch (access) {
    case ShareAccess::Granted:
      return "access granted";
    case ShareAccess::WrongPassword:
      return "wrong user name or password";
    case ShareAccess::AccessDenied:
      return "the share refuses this account";
    case ShareAccess::NoSuchShare:
      return "the server has no such share";
    case ShareAccess::Unreachable:
      return "the server cannot be reached";
    case ShareAccess::Failed:
      break;
  }
  return "the share cannot be opened";
}

namespace {

struct Credentials {
  std::string domain;
  std::string user;
  std::string password;
};

// Cuts the text to fit and always terminates it: with size 4, "abcdef" is copied as "abc" and a
// NUL.
void copyOut(char* to, int size, const std::string& from) {
  if (size <= 0) return;
  size_t n = std::min(from.size(), static_cast<size_t>(size - 1));
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

void authenticate(SMBCCTX* ctx, const char*, const char*, char* workgroup, int workgroupSize, char* user, int userSize,
                  char* password, int passwordSize) {
  // libsmbclient calls this when it needs a logon. The pointer is the Credentials object given to
  // the Context constructor, not a copy.
  auto* c = static_cast<Credentials*>(smbc_getOptionUserData(ctx));
  // Without a domain in the user name, the workgroup the library put in the buffer stays.
  if (!c->domain.empty()) copyOut(workgroup, workgroupSize, c->domain);
  copyOut(user, userSize, c->user);
  copyOut(password, passwordSize, c->password);
}

// A client context of its own for one check; freed with every connection it made.
class Context {
 public:
  Context(Credentials& c, uint16_t port, int timeoutMs) : ctx_(smbc_new_context()) {
    if (!ctx_) return;
    smbc_setOptionUserData(ctx_, &c);
    smbc_setFunctionAuthDataWithContext(ctx_, authenticate);
    if (port) smbc_setPort(ctx_, port);
    smbc_setTimeout(ctx_, timeoutMs);
    smbc_setOptionUseKerberos(ctx_, false);
    smbc_setOptionFallbackAfterKerberos(ctx_, true);
    // With a user name given, an anonymous logon must not step in, or a share open to guests would
    // be reported as Granted for a wrong password.
    smbc_setOptionNoAutoAnonymousLogin(ctx_, !c.user.empty());
    smbc_setOptionUseCCache(ctx_, false);
    if (!smbc_init_context(ctx_)) {
      // A context that fails to initialise must still be freed; the null pointer then makes
      // operator bool false.
      smbc_free_context(ctx_, 1);
      ctx_ = nullptr;
    }
  }
  ~Context() {
    // The 1 asks the library to shut down connections that are still in use as well.
    if (ctx_) smbc_free_context(ctx_, 1);
  }
  // A copy would free the same context twice.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // 0 when the folder at the URL opens, else the errno of the failure.
  int openFolder(const std::string& url) {
    // Cleared first so that an older error is not taken for this one, and saved right after the
    // call, before closing can change it. EIO stands in when the library sets none, so 0 means
    // opened and nothing else.
    errno = 0;
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx_)(ctx_, url.c_str());
    int error = errno;
    if (!dir) return error ? error : EIO;
    smbc_getFunctionClosedir(ctx_)(ctx_, dir);
    return 0;
  }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  SMBCCTX* ctx_;
};

// Names that would change the meaning of the URL are not sent at all.
bool fitsUrl(const std::string& s) {
  // For example "@" would end a user part, ":" would start a port and "%" an escape. An empty name
  // is refused as well.
  for (char c : s)
    if (c == '/' || c == '\\' || c == '@' || c == '?' || c == '#' || c == '%' || c == ':' ||
        static_cast<unsigned char>(c) < 0x20)
      return false;
  return !s.empty();
}

std::mutex gConnectorLock;
// Touch the slot only while holding gConnectorLock; the function itself does not lock.
std::shared_ptr<IShareConnector>& connectorSlot() {
  static std::shared_ptr<IShareConnector> connector;
  return connector;
}

// SmbShareConnector::check, run where the SMB client has the stack it needs.
ShareAccess checkShare(uint16_t port, int timeoutMs, const std::string& host, const std::string& share,
                       const std::string& user, const std::string& password, std::string& detail) {
  if (!fitsUrl(host) || !fitsUrl(share)) {
    detail = "the host or share name cannot be used in a network path";
    return ShareAccess::Failed;
  }
  Credentials c;
  c.user = user;
  c.password = password;
  size_t slash = user.find('\\');
  size_t at = user.find('@');
  if (slash != std::string::npos) {
    c.domain = user.substr(0, slash);
    c.user = user.substr(slash + 1);
  } else if (at != std::string::npos) {
    c.domain = user.substr(at + 1);
    c.user = user.substr(0, at);
  }
  Context ctx(c, port, timeoutMs);
  if (!ctx) {
    detail = std::string("the SMB client cannot start: ") + std::strerror(errno);
    return ShareAccess::Failed;
  }
  const std::string server = "smb://" + host + "/";
  int error = ctx.openFolder(server + share + "/");
  ShareAccess result;
  switch (error) {
    case 0:
      result = ShareAccess::Granted;
      break;
    case ENOENT:
    case ENODEV:
      result = ShareAccess::NoSuchShare;
      break;
    case EACCES:
    case EPERM: {
      // Either the logon or the share was refused: the server's share list, which
      // needs only a logon, tells which.
      Context again(c, port, timeoutMs);
      result = again && again.openFolder(server) == 0 ? ShareAccess::AccessDenied : ShareAccess::WrongPassword;
      break;
    }
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ENOTCONN:
    case ECONNRESET:
      result = ShareAccess::Unreachable;
      break;
    default:
      result = ShareAccess::Failed;
  }
  detail = gzShareAccessText(result);
  // These two outcomes each cover several causes, so the system's error text is added to tell them
  // apart.
  if (result == ShareAccess::Failed || result == ShareAccess::Unreachable)
    detail += std::string(" (") + std::strerror(error) + ")";
  return result;
}

}  // namespace

ShareAccess SmbShareConnector::check(const std::string& host, const std::string& share, const std::string& user,
                                     const std::string& password, std::string& detail) {
  // The SMB client, with its Kerberos and NTLM, name look-ups and account database, runs
  // on a stack of the size it is written for (platform/ForeignStack.h).
  return plat::onForeignStack([&] { return checkShare(port_, timeoutMs_, host, share, user, password, detail); });
}

// The caller gets its own shared reference, so a check under way keeps its connector alive when
// another thread replaces it.
std::shared_ptr<IShareConnector> gpoShareConnector() {
  std::lock_guard<std::mutex> hold(gConnectorLock);
  auto& c = connectorSlot();
  if (!c) c = std::make_shared<SmbShareConnector>();
  return c;
}

void gvSetShareConnector(std::shared_ptr<IShareConnector> connector) {
  std::lock_guard<std::mutex> hold(gConnectorLock);
  // A null pointer empties the slot, and the next gpoShareConnector call fills it with a default
  // connector.
  connectorSlot() = std::move(connector);
}
