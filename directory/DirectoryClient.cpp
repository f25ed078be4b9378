/*
 * Talks to an LDAP server through libldap: builds addresses, escapes text for filters and names,
 * opens and binds one connection, and turns search answers into plain C++ entries. miConnect has
 * to come before a bind or a search, because they share the handle it creates and return
 * LDAP_SERVER_DOWN without one. It also records whether the channel is protected, which miBind
 * consults before sending a password. Both search methods run on miSearchOnce, which sends one
 * request and carries the paging cookie between calls. Failures pass through miFail, so the
 * returned LDAP code and the stored error text are set together.
 */
#include "DirectoryClient.h"

#include <ldap.h>
#include <sasl/sasl.h>
#include <sys/time.h>
#include <chrono>
#include <thread>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "RegistryHelpers.h"
#include "SettingsCatalogue.h"
#include "platform/ForeignStack.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

// Counts attempts with the first included, so a server that stays busy is asked five times with
// four pauses between.
constexpr int kBusyRetries = 5;

// rfind with start position 0 can match only at the beginning, so the rest of the text is not
// scanned. The comparison is case-sensitive.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Zero and negative settings become one second, so libldap is never handed a timeout of zero or
// less from here.
timeval seconds(int s) {
  timeval t{};
  t.tv_sec = s > 0 ? s : 1;
  return t;
}

// The length of the UTF-8 sequence that starts at `i`, 0 when it is not a valid one.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text counts as invalid; this check also keeps the loop
  // below within bounds.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// These three are unique_ptr deleters for libldap objects. Freeing a message releases the whole
// chain of entries behind it, and ldap_controls_free releases a null-terminated array together
// with its controls, whereas ldap_control_free takes a single one.
struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
struct ControlFree {
  void operator()(LDAPControl* c) const { ldap_control_free(c); }
};
struct ControlsFree {
  void operator()(LDAPControl** c) const { ldap_controls_free(c); }
};

}  // namespace

std::string gzDirectoryUri(const std::string& host, unsigned port) {
  const bool secure = port == 636 || port == 3269;
  std::string h = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  return std::string(secure ? "ldaps://" : "ldap://") + h + ":" + std::to_string(port);
}

// Makes a value usable inside a search filter without it changing the filter's structure: "a*b"
// becomes "a\2ab", so the star is matched literally instead of acting as a wildcard.
std::string gzEscapeFilterValue(std::string_view value) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (b >= 0x80) {
      // A recognised multi-byte character is copied whole. Otherwise just this one byte is escaped
      // below and scanning resumes at the next, so a lone 0xE9 becomes "\e9".
      if (size_t n = utf8Length(value, i)) {
        out.append(value.substr(i, n));
        i += n;
        continue;
      }
    }
    if (b == '*' || b == '(' || b == ')' || b == '\\' || b == 0 || b >= 0x80) {
      out += '\\';
      out += digits[b >> 4];
      out += digits[b & 15];
    } else {
      out += static_cast<char>(b);
    }
    ++i;
  }
  return out;
}

// Escapes one attribute value for use within a distinguished name. The rules differ from those for
// filters, so the two functions are not interchangeable.
std::string gzEscapeDnValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    const bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
    if (edge || c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' || c == '=')
      out += '\\';
    out += c;
  }
  return out;
}

// A registry value that cannot be read leaves its setting as the caller supplied it, so defaults
// must be in place beforehand. For StartTLS, 0 is off, 2 is required, and every other number means
// if offered.
void gvReadDirectoryOptions(HKEY key, DirectorySettings& settings) {
  DWORD value = 0;
  if (::settings::glReadDword(key, ::settings::kDirectoryStartTls, value) == ERROR_SUCCESS)
    settings.startTls = value == 0   ? DirectorySettings::StartTls::Off
                        : value == 2 ? DirectorySettings::StartTls::Required
                                     : DirectorySettings::StartTls::IfOffered;
  if (::settings::glReadDword(key, ::settings::kDirectoryAllowPlainBind, value) == ERROR_SUCCESS)
    settings.allowPlainBind = value != 0;
  if (::settings::glReadDword(key, ::settings::kDirectoryTimeoutSeconds, value) == ERROR_SUCCESS)
    settings.operationTimeoutSeconds =
        static_cast<int>(::settings::guiBoundedDword(::settings::kDirectoryTimeoutSeconds, value));
  // Runs even when no timeout was read, so that the network timeout is derived from whatever
  // operation timeout is in force.
  gvSetDirectoryTimeout(settings, settings.operationTimeoutSeconds);
}

// The network timeout is a third of the operation timeout but at least 3 seconds: 30 gives 10,
// while 5 gives 3 because 5 / 3 is 1.
void gvSetDirectoryTimeout(DirectorySettings& settings, int seconds) {
  settings.operationTimeoutSeconds = seconds;
  settings.networkTimeoutSeconds = std::max(3, seconds / 3);
}

// Attribute names are compared without regard to ASCII case, and the first match wins. The pointer
// refers into this entry, so it must not be used after the entry is changed or destroyed.
const std::vector<std::string>* DirectoryEntry::mpValues(std::string_view name) const {
  for (const auto& a : attributes)
    if (plat::asciiLower(a.first) == plat::asciiLower(name)) return &a.second;
  return nullptr;
}

// An absent attribute and one without values both give an empty string; use mpValues where the
// difference matters.
std::string DirectoryEntry::mzFirst(std::string_view name) const {
  const std::vector<std::string>* v = mpValues(name);
  return v && !v->empty() ? v->front() : std::string();
}

DirectoryClient::DirectoryClient(DirectorySettings settings) : settings_(std::move(settings)) {}

// The calls that reach the network (name look-ups, TLS, SASL and its mechanisms, the
// connection's security layer) run on a stack of the size those libraries are written
// for (platform/ForeignStack.h). Reading the entries of an answer stays where it is.

DirectoryClient::~DirectoryClient() {
  if (!handle_) return;
  // Starting the other stack can throw, and an exception leaving a destructor would end the
  // process, so the failure is caught here.
  try {
    plat::onForeignStack([this] { ldap_unbind_ext_s(handle_, nullptr, nullptr); });
  } catch (const std::system_error&) {
    ldap_unbind_ext_s(handle_, nullptr, nullptr);  // no thread for it: the handle is not left behind
  }
}

// Stores the text and hands the code back, so callers can fail in one return statement. It must
// run before the handle is released, because the server's own diagnostic is read from it.
int DirectoryClient::miFail(int code, const std::string& what) {
  lastError_ = what + ": " + ldap_err2string(code);
  if (handle_) {
    char* diagnostic = nullptr;
    if (ldap_get_option(handle_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS && diagnostic) {
      if (*diagnostic) lastError_ += " (" + std::string(diagnostic) + ")";
      ldap_memfree(diagnostic);
    }
  }
  return code;
}

// Starts afresh on every call: an existing connection is closed and its protection flag dropped,
// so a new connection never inherits the old one's state and must be bound again.
int DirectoryClient::miConnect() {
  if (handle_) {
    plat::onForeignStack([this] { ldap_unbind_ext_s(handle_, nullptr, nullptr); });
    handle_ = nullptr;
  }
  protected_ = false;
  const std::string& uri = settings_.uri;
  if (!startsWith(uri, "ldap://") && !startsWith(uri, "ldaps://") && !startsWith(uri, "ldapi://"))
    return miFail(LDAP_PARAM_ERROR, "Not a directory address: '" + uri + "'");
  // This only prepares a handle; libldap connects at the first operation. With ldaps, ldapi or
  // StartTLS off, success here therefore does not show that the server can be reached.
  int rc = ldap_initialize(&handle_, uri.c_str());
  if (rc != LDAP_SUCCESS) {
    handle_ = nullptr;
    return miFail(rc, "Cannot use the directory address '" + uri + "'");
  }
  const int version = LDAP_VERSION3;
  timeval network = seconds(settings_.networkTimeoutSeconds);
  timeval operation = seconds(settings_.operationTimeoutSeconds);
  // Version 3 is needed for StartTLS and SASL. Referrals are switched off so that libldap does not
  // follow an answer to another server by itself.
  if (ldap_set_option(handle_, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(handle_, LDAP_OPT_NETWORK_TIMEOUT, &network) != LDAP_OPT_SUCCESS ||
      ldap_set_option(handle_, LDAP_OPT_TIMEOUT, &operation) != LDAP_OPT_SUCCESS ||
      ldap_set_option(handle_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS)
    return miFail(LDAP_LOCAL_ERROR, "Cannot set the connection options");
  // With ldaps, TLS is part of connecting, and ldapi is a local socket, so both count as protected
  // and skip StartTLS.
  if (startsWith(uri, "ldaps://") || startsWith(uri, "ldapi://")) {
    protected_ = true;
    return LDAP_SUCCESS;
  }
  if (settings_.startTls == DirectorySettings::StartTls::Off) return LDAP_SUCCESS;
  rc = plat::onForeignStack([this] { return ldap_start_tls_s(handle_, nullptr, nullptr); });
  if (rc == LDAP_SUCCESS) {
    protected_ = true;
    return LDAP_SUCCESS;
  }
  const int failure = miFail(rc, "StartTLS with " + uri + " failed");
  if (settings_.startTls == DirectorySettings::StartTls::Required) return failure;
  // Not offered: the connection goes on in clear, and password binds are refused on it
  // unless the administrator allowed them. A failed TLS handshake leaves the handle
  // unusable, so a new one is made.
  plat::onForeignStack([this] { ldap_unbind_ext_s(handle_, nullptr, nullptr); });
  handle_ = nullptr;
  // The second attempt runs with StartTLS off, so it returns before reaching this point and the
  // recursion is one level deep. The swap back restores the configured mode, and a later miConnect
  // tries StartTLS again.
  DirectorySettings plain = settings_;
  plain.startTls = DirectorySettings::StartTls::Off;
  std::swap(settings_, plain);
  rc = miConnect();
  std::swap(settings_, plain);
  return rc;
}

int DirectoryClient::miBind(const std::string& dn, const std::string& password) {
  if (!handle_) return miFail(LDAP_SERVER_DOWN, "Not connected");
  // LDAP servers may answer a simple bind with a name but no password as a successful
  // unauthenticated bind, which a caller checking a password would mistake for a match.
  if (password.empty()) return miFail(LDAP_INAPPROPRIATE_AUTH, "A bind without a password is refused");
  if (!protected_ && !settings_.allowPlainBind)
    return miFail(LDAP_CONFIDENTIALITY_REQUIRED,
                  "The connection to " + settings_.uri + " is not encrypted, and binds in clear are not allowed");
  // The credentials borrow the caller's buffer for the duration of this blocking call. The length
  // is explicit, so a zero byte in the password does not cut it short.
  berval credentials{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  const int rc = plat::onForeignStack(
      [&] { return ldap_sasl_bind_s(handle_, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr); });
  if (rc != LDAP_SUCCESS) return miFail(rc, "Bind as '" + dn + "' failed");
  lastError_.clear();
  return LDAP_SUCCESS;
}

namespace {

// The answers libsasl asks of a GSSAPI bind: none beyond the defaults.
extern "C" int quietSasl(LDAP*, unsigned, void*, void* prompts) {
  // Prompts arrive as an array ended by a marker id. Each gets its default or, lacking one, an
  // empty answer, so the bind never waits for input.
  for (auto* p = static_cast<sasl_interact_t*>(prompts); p && p->id != SASL_CB_LIST_END; ++p) {
    p->result = p->defresult ? p->defresult : "";
    p->len = static_cast<unsigned>(std::strlen(static_cast<const char*>(p->result)));
  }
  return LDAP_SUCCESS;
}

}  // namespace

// Unlike miBind, this does not consult the protection flag, because a GSSAPI bind proves identity
// with Kerberos tickets and sends no password.
int DirectoryClient::miBindKerberos() {
  if (!handle_) return miFail(LDAP_SERVER_DOWN, "Not connected");
  // The principal names the host as the URI writes it, not as a name service would
  // rename it.
  ldap_set_option(handle_, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
  const int rc = plat::onForeignStack([this] {
    return ldap_sasl_interactive_bind_s(handle_, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET, quietSasl,
                                        nullptr);
  });
  if (rc != LDAP_SUCCESS) return miFail(rc, "Kerberos bind to " + settings_.uri + " failed");
  lastError_.clear();
  return LDAP_SUCCESS;
}

// Appends to the entries already in the vector and may add some even when it returns an error, for
// example when a size limit cut the answer. A null cookie means no paging, an empty one asks for
// the first page, and on return it holds the server's cookie for the next.
int DirectoryClient::miSearchOnce(const DirectorySearch& search, std::vector<DirectoryEntry>& entries, bool* sorted,
                                  std::string* cookie) {
  std::vector<LDAPControl*> controls;
  std::unique_ptr<LDAPControl, ControlFree> sortControl, pageControl;
  if (!search.sortAttribute.empty()) {
    LDAPSortKey key{const_cast<char*>(search.sortAttribute.c_str()), nullptr, 0};
    LDAPSortKey* keys[] = {&key, nullptr};
    LDAPControl* c = nullptr;
    // The 0 marks the control as not critical, so a server that does not know it may ignore it and
    // still search. That is why the caller is told separately whether the answer came sorted.
    if (ldap_create_sort_control(handle_, keys, 0, &c) != LDAP_SUCCESS)
      return miFail(LDAP_LOCAL_ERROR, "Cannot make the sort control");
    sortControl.reset(c);
    controls.push_back(c);
  }
  if (cookie) {
    berval value{static_cast<ber_len_t>(cookie->size()), const_cast<char*>(cookie->data())};
    LDAPControl* c = nullptr;
    if (ldap_create_page_control(handle_, static_cast<ber_int_t>(search.pageSize), &value, 0, &c) != LDAP_SUCCESS)
      return miFail(LDAP_LOCAL_ERROR, "Cannot make the paging control");
    pageControl.reset(c);
    controls.push_back(c);
  }
  // libldap takes the control and attribute lists as null-terminated arrays. The vectors merely
  // borrow their pointers; the controls belong to the two unique_ptrs above.
  controls.push_back(nullptr);

  std::vector<char*> attributes;
  for (const std::string& a : search.attributes) attributes.push_back(const_cast<char*>(a.c_str()));
  attributes.push_back(nullptr);
  const int scope = search.scope == SearchScope::Base       ? LDAP_SCOPE_BASE
                    : search.scope == SearchScope::OneLevel ? LDAP_SCOPE_ONELEVEL
                                                            : LDAP_SCOPE_SUBTREE;
  timeval limit = seconds(search.timeLimitSeconds > 0 ? search.timeLimitSeconds : settings_.operationTimeoutSeconds);
  LDAPMessage* raw = nullptr;
  int rc = plat::onForeignStack([&] {
    return ldap_search_ext_s(handle_, search.base.c_str(), scope, search.filter.c_str(),
                             search.attributes.empty() ? nullptr : attributes.data(), 0, controls.data(), nullptr,
                             &limit, search.sizeLimit, &raw);
  });
  std::unique_ptr<LDAPMessage, MessageFree> result(raw);
  // An error code alone does not end the work here, since a cut-off search still brings a message
  // with entries. Without a message there is nothing to read, and a success code is then replaced
  // by LDAP_OTHER so it cannot pass for an empty result.
  if (!result) return miFail(rc == LDAP_SUCCESS ? LDAP_OTHER : rc, "Search of '" + search.base + "' failed");

  for (LDAPMessage* e = ldap_first_entry(handle_, result.get()); e; e = ldap_next_entry(handle_, e)) {
    DirectoryEntry entry;
    if (char* dn = ldap_get_dn(handle_, e)) {
      entry.dn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(handle_, e, &ber); a; a = ldap_next_attribute(handle_, e, ber)) {
      std::vector<std::string> values;
      if (berval** v = ldap_get_values_len(handle_, e, a)) {
        // Values are copied by length, so binary attributes containing zero bytes arrive complete.
        for (berval** p = v; *p; ++p) values.emplace_back((*p)->bv_val, (*p)->bv_len);
        ldap_value_free_len(v);
      }
      entry.attributes.emplace_back(a, std::move(values));
      ldap_memfree(a);
    }
    // The 0 keeps the underlying buffer, which belongs to the message and is freed with it.
    if (ber) ber_free(ber, 0);
    entries.push_back(std::move(entry));
  }

  // The result code and the response controls of the final message.
  int code = rc;
  LDAPControl** raws = nullptr;
  char* diagnostic = nullptr;
  // The final 0 leaves the message to its unique_ptr. If parsing fails, the code keeps the value
  // the search call returned.
  if (ldap_parse_result(handle_, result.get(), &code, nullptr, &diagnostic, nullptr, &raws, 0) == LDAP_SUCCESS) {
    std::unique_ptr<LDAPControl*, ControlsFree> responses(raws);
    if (sorted) {
      *sorted = false;
      if (LDAPControl* c = ldap_control_find(LDAP_CONTROL_SORTRESPONSE, raws, nullptr)) {
        ber_int_t sortResult = -1;
        char* attribute = nullptr;
        if (ldap_parse_sortresponse_control(handle_, c, &sortResult, &attribute) == LDAP_SUCCESS)
          *sorted = sortResult == LDAP_SUCCESS;
        if (attribute) ldap_memfree(attribute);
      } else if (!search.sortAttribute.empty() && (code == LDAP_SUCCESS || code == LDAP_SIZELIMIT_EXCEEDED)) {
        // Some servers leave the response out of a result the size limit cut; the
        // answer is sorted when the server knows the control and took the search.
        *sorted = mbSupportsControl(LDAP_CONTROL_SORTREQUEST);
      }
    }
    if (cookie) {
      // Cleared first, so an answer without a paging control ends the paging instead of requesting
      // the same page again.
      cookie->clear();
      if (LDAPControl* c = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, raws, nullptr)) {
        ber_int_t count = 0;
        berval next{0, nullptr};
        if (ldap_parse_pageresponse_control(handle_, c, &count, &next) == LDAP_SUCCESS && next.bv_val) {
          cookie->assign(next.bv_val, next.bv_len);
          ber_memfree(next.bv_val);
        }
      }
    }
  }
  if (diagnostic) ldap_memfree(diagnostic);
  if (code != LDAP_SUCCESS) return miFail(code, "Search of '" + search.base + "' ended");
  lastError_.clear();
  return LDAP_SUCCESS;
}

// Collects the entire result in the caller's vector, following the cookie until it comes back
// empty. With paging, the sorted flag reflects the last page read.
int DirectoryClient::miSearch(const DirectorySearch& search, std::vector<DirectoryEntry>& entries, bool* sorted) {
  if (!handle_) return miFail(LDAP_SERVER_DOWN, "Not connected");
  // "Busy" is a passing state (a sort of the connection that the server has not let go
  // of yet, for one): the same request is asked again a few times after a short pause.
  auto once = [&](std::string* cookie) {
    // Each retry must look like the first attempt: entries added by the busy answer are dropped,
    // and the cookie, which miSearchOnce overwrites, is put back. The pauses grow as 50, 100, 150
    // and 200 ms, half a second in all.
    const size_t before = entries.size();
    const std::string asked = cookie ? *cookie : std::string();
    int rc = LDAP_BUSY;
    for (int attempt = 0; attempt < kBusyRetries && rc == LDAP_BUSY; ++attempt) {
      if (attempt > 0) {
        entries.resize(before);
        if (cookie) *cookie = asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
      }
      rc = miSearchOnce(search, entries, sorted, cookie);
    }
    return rc;
  };
  if (search.pageSize <= 0) return once(nullptr);
  std::string cookie;
  for (;;) {
    const int rc = once(&cookie);
    if (rc != LDAP_SUCCESS || cookie.empty()) return rc;
  }
}

// Hands over one page at a time, so memory holds a single page rather than the whole result. Busy
// answers are returned to the caller, not retried as in miSearch.
int DirectoryClient::miSearchPages(const DirectorySearch& search,
                                   const std::function<bool(std::vector<DirectoryEntry>&)>& page) {
  if (!handle_) return miFail(LDAP_SERVER_DOWN, "Not connected");
  std::string cookie;
  for (;;) {
    std::vector<DirectoryEntry> entries;
    const int rc = miSearchOnce(search, entries, nullptr, search.pageSize > 0 ? &cookie : nullptr);
    // Entries that came with an error are still delivered before the error is returned. An empty
    // page is not delivered, but paging goes on while the server supplies a cookie. A callback
    // returning false ends the search with LDAP_SUCCESS unless that page itself failed.
    const bool more = !entries.empty() ? page(entries) : true;
    if (rc != LDAP_SUCCESS) return rc;
    if (!more || search.pageSize <= 0 || cookie.empty()) return LDAP_SUCCESS;
  }
}

bool DirectoryClient::mbSupportsControl(const std::string& oid) {
  if (!controlsRead_ && handle_) {
    // Set before the search, so a failed read is not repeated and later calls answer false from
    // the empty list.
    controlsRead_ = true;
    DirectorySearch root;
    root.scope = SearchScope::Base;
    root.attributes = {"supportedControl"};
    std::vector<DirectoryEntry> entries;
    // miSearchOnce calls this while still evaluating its own answer, so the error text is saved
    // and restored to keep this side query from showing in it. Passing a null sorted pointer below
    // prevents the two from calling each other endlessly.
    const std::string error = lastError_;
    if (miSearchOnce(root, entries, nullptr, nullptr) == LDAP_SUCCESS && !entries.empty())
      if (const std::vector<std::string>* v = entries.front().mpValues("supportedControl")) supportedControls_ = *v;
    lastError_ = error;
  }
  for (const std::string& c : supportedControls_)
    if (c == oid) return true;
  return false;
}
