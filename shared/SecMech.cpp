/*
 * Wraps GSSAPI so that one object carries one side of a token exchange from first token to
 * authenticated peer. Construction resolves the package to a mechanism and, for an initiator,
 * imports the target and may acquire credentials; a failure there is kept as text and surfaces as
 * Failed from the first step. The caller then feeds peer tokens to the step method and sends what
 * it returns until the result is Complete or Failed. The name queries read the peer an acceptor
 * stored on the way and answer empty before completion. The GSSAPI handles live in one state
 * object that releases them on destruction.
 */
#include "SecMech.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/ForeignStack.h"
#include "platform/Text.h"

namespace {

// The length counts the bytes of the identifier without the literal's terminating NUL, so it must
// change together with the text.
gss_OID_desc kSpnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kKerberosOid = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc kNtlmOid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

// Matches without regard to case and returns a pointer to a static descriptor, which nobody may
// release.
gss_OID mechOf(const std::string& package) {
  if (plat::iequals(package, "Negotiate")) return &kSpnegoOid;
  if (plat::iequals(package, "Kerberos")) return &kKerberosOid;
  if (plat::iequals(package, "NTLM")) return &kNtlmOid;
  return GSS_C_NO_OID;
}

// Pass 0 renders the major status, pass 1 the mechanism's minor status. A status can hold several
// messages: the library returns one per call and keeps the context nonzero while more remain.
// Messages "A" and "B" come out as "A; B".
std::string statusText(OM_uint32 major, OM_uint32 minor, gss_OID mech) {
  std::string text;
  for (int pass = 0; pass < 2; ++pass) {
    // The display call writes its own status to m, which leaves the caller's minor intact for the
    // second pass.
    OM_uint32 context = 0, m = 0;
    do {
      gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
      if (gss_display_status(&m, pass == 0 ? major : minor, pass == 0 ? GSS_C_GSS_CODE : GSS_C_MECH_CODE,
                             pass == 0 ? GSS_C_NO_OID : mech, &context, &b) != GSS_S_COMPLETE)
        break;
      if (b.length) {
        if (!text.empty()) text += "; ";
        text.append(static_cast<const char*>(b.value), b.length);
      }
      gss_release_buffer(&m, &b);
    } while (context != 0);
    if (pass == 0 && minor == 0) break;
  }
  return text;
}

// GSSAPI buffers carry a length and need not end in NUL; the copy outlives the buffer's release.
std::string bufferText(const gss_buffer_desc& b) { return std::string(static_cast<const char*>(b.value), b.length); }

// Allocated once and never destroyed, so the mutex stays usable while static objects are torn down
// at exit.
std::mutex& keytabLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

}  // namespace

// Every call that reaches a mechanism runs on a stack of the size the mechanisms and
// their plug-ins are written for (platform/ForeignStack.h): they are the machine's, not
// ours. Releasing names, buffers and contexts only frees memory and runs where it is.

std::vector<std::string> gaSecurityPackages(bool onlyKerberos) {
  // An empty list can also mean that the library could not list its mechanisms.
  std::vector<std::string> out;
  OM_uint32 minor = 0;
  gss_OID_set mechs = GSS_C_NO_OID_SET;
  if (plat::onForeignStack([&] { return gss_indicate_mechs(&minor, &mechs); }) != GSS_S_COMPLETE) return out;
  const std::pair<const char*, gss_OID> known[] = {
      {"Negotiate", &kSpnegoOid}, {"Kerberos", &kKerberosOid}, {"NTLM", &kNtlmOid}};
  for (const auto& [name, oid] : known) {
    if (onlyKerberos && std::strcmp(name, "Kerberos") != 0) continue;
    int present = 0;
    if (gss_test_oid_set_member(&minor, oid, mechs, &present) == GSS_S_COMPLETE && present) out.push_back(name);
  }
  gss_release_oid_set(&minor, &mechs);
  return out;
}

// Call this before the acceptor steps that should use the keytab; the lock serialises concurrent
// callers.
void gvSetAcceptorKeytab(const std::string& path) {
  std::lock_guard<std::mutex> hold(keytabLock());
  if (!path.empty()) plat::onForeignStack([&] { krb5_gss_register_acceptor_identity(path.c_str()); });
}

struct SecContext::State {
  Role role;
  // Borrowed from the static descriptors above, so the destructor leaves it alone.
  gss_OID mech = GSS_C_NO_OID;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  // Left at GSS_C_NO_CREDENTIAL, it makes the library use the default credentials of the role.
  gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
  gss_name_t target = GSS_C_NO_NAME;
  gss_name_t peer = GSS_C_NO_NAME;
  bool complete = false;
  bool ready = true;

  ~State() {
    OM_uint32 minor = 0;
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    if (credential != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credential);
    if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
    if (peer != GSS_C_NO_NAME) gss_release_name(&minor, &peer);
  }
};

SecContext::SecContext(Role role, std::string package, std::string target, std::string user, std::string password)
    : state_(std::make_unique<State>()) {
  try {
    plat::onForeignStack([&] {
      state_->role = role;
      state_->mech = mechOf(package);
      OM_uint32 minor = 0, major = 0;
      // GSSAPI would take GSS_C_NO_OID as a request for its default mechanism, so an unknown
      // package has to stop here.
      if (state_->mech == GSS_C_NO_OID) {
        error_ = "Unknown security package '" + package + "'.";
        state_->ready = false;
        return;
      }
      if (role == Role::Initiator) {
        if (!target.empty()) {
          gss_buffer_desc name{target.size(), target.data()};
          major = gss_import_name(&minor, &name, GSS_KRB5_NT_PRINCIPAL_NAME, &state_->target);
          if (GSS_ERROR(major)) {
            error_ = "The service name '" + target + "' is not usable: " + statusText(major, minor, state_->mech);
            state_->ready = false;
            return;
          }
        }
        if (!user.empty()) {
          gss_buffer_desc name{user.size(), user.data()};
          gss_name_t userName = GSS_C_NO_NAME;
          major = gss_import_name(&minor, &name, GSS_KRB5_NT_PRINCIPAL_NAME, &userName);
          if (!GSS_ERROR(major)) {
            gss_buffer_desc secret{password.size(), password.data()};
            // The credential is requested for Kerberos whatever the package, which is why the
            // error below is rendered with that mechanism.
            gss_OID_set_desc mechs{1, &kKerberosOid};
            major = gss_acquire_cred_with_password(&minor, userName, &secret, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                                   &state_->credential, nullptr, nullptr);
            gss_release_name(&minor, &userName);
          }
          // Overwritten before the result is examined, so a failed import or acquisition passes
          // here too.
          std::fill(password.begin(), password.end(), '\0');
          if (GSS_ERROR(major)) {
            error_ = "No credentials for '" + user + "': " + statusText(major, minor, &kKerberosOid);
            state_->ready = false;
          }
        }
      }
    });
  } catch (const std::system_error& e) {
    // The exception may have come before the overwrite above was reached.
    std::fill(password.begin(), password.end(), '\0');
    error_ = e.what();
    state_->ready = false;
  }
}

// Defined here because unique_ptr needs the complete State to delete it.
SecContext::~SecContext() = default;

// A failure is final: ready stays false, and later calls return Failed with an empty token and the
// earlier error text.
SecContext::Step SecContext::meStep(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  return plat::onForeignStack([&] {
    out.clear();
    if (!state_->ready) return Step::Failed;
    OM_uint32 minor = 0, major = 0;
    gss_buffer_desc input{in.size(), const_cast<uint8_t*>(in.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    if (state_->role == Role::Initiator) {
      // The context handle starts empty, is created by the first call and is passed back in by
      // each later one.
      major = gss_init_sec_context(&minor, state_->credential, &state_->context, state_->target, state_->mech, 0, 0,
                                   GSS_C_NO_CHANNEL_BINDINGS, in.empty() ? GSS_C_NO_BUFFER : &input, nullptr, &output,
                                   nullptr, nullptr);
    } else {
      // The peer name is requested only while none is held, since a second result would overwrite
      // the pointer and leak the first name.
      major = gss_accept_sec_context(&minor, &state_->context, state_->credential, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                     state_->peer == GSS_C_NO_NAME ? &state_->peer : nullptr, nullptr, &output, nullptr,
                                     nullptr, nullptr);
    }
    // Copied before the error test because a failing mechanism may still produce a token for the
    // peer. A completing step may as well, so send any nonempty token whatever the result.
    if (output.length)
      out.assign(static_cast<uint8_t*>(output.value), static_cast<uint8_t*>(output.value) + output.length);
    gss_release_buffer(&minor, &output);
    if (GSS_ERROR(major)) {
      error_ = statusText(major, minor, state_->mech);
      state_->ready = false;
      return Step::Failed;
    }
    // This is an informational bit beside the error fields, hence the mask rather than a
    // comparison.
    if (major & GSS_S_CONTINUE_NEEDED) return Step::Continue;
    state_->complete = true;
    return Step::Complete;
  });
}

// Initiators never store a peer, so they get an empty name; a failed lookup does too, without
// touching the error text.
std::string SecContext::mzPeerName() const {
  if (!state_->complete || state_->peer == GSS_C_NO_NAME) return {};
  OM_uint32 minor = 0;
  gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
  if (plat::onForeignStack([&] { return gss_display_name(&minor, state_->peer, &b, nullptr); }) != GSS_S_COMPLETE)
    return {};
  std::string name = bufferText(b);
  gss_release_buffer(&minor, &b);
  return name;
}

// Empty stands for an unfinished exchange, an initiator or a failed mapping alike.
std::string SecContext::mzLocalName() const {
  if (!state_->complete || state_->peer == GSS_C_NO_NAME) return {};
  OM_uint32 minor = 0;
  gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
  if (plat::onForeignStack([&] { return gss_localname(&minor, state_->peer, GSS_C_NO_OID, &b); }) != GSS_S_COMPLETE)
    return {};
  std::string name = bufferText(b);
  gss_release_buffer(&minor, &b);
  return name;
}
