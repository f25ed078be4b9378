// The security mechanisms of token log-ins, over MIT GSSAPI: the packages the token
// exchanges know by name ("Negotiate" = SPNEGO, "Kerberos", "NTLM" through gss-ntlmssp
// when installed), and one context of either side.
//
// The acceptor uses the service's keytab (the `KerberosKeytab` setting of the server key,
// else the library's default keytab, $KRB5_KTNAME); the initiator uses the caller's
// credential cache ($KRB5CCNAME) or credentials acquired with a password. A context
// answers each step with the next token to send and whether the exchange is complete,
// continues, or failed (with the mechanism's text).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Statuses of a token step as they travel on the wire.
inline constexpr int32_t kSecOk = 0;                                            // SEC_E_OK
inline constexpr int32_t kSecContinueNeeded = 0x00090312;                       // SEC_I_CONTINUE_NEEDED
inline constexpr int32_t kSecCompleteNeeded = 0x00090313;                       // SEC_I_COMPLETE_NEEDED
inline constexpr int32_t kSecCompleteAndContinue = 0x00090314;                  // SEC_I_COMPLETE_AND_CONTINUE
inline constexpr int32_t kSecInvalidToken = static_cast<int32_t>(0x80090308);   // SEC_E_INVALID_TOKEN
inline constexpr int32_t kSecInternalError = static_cast<int32_t>(0x80090304);  // SEC_E_INTERNAL_ERROR
inline constexpr int32_t kSecLogonDenied = static_cast<int32_t>(0x8009030C);    // SEC_E_LOGON_DENIED

// The packages of this computer that a token exchange may use, in the order they are
// offered ("Negotiate", "Kerberos", "NTLM"), each only when its mechanism is installed;
// only "Kerberos" when `onlyKerberos`.
std::vector<std::string> gaSecurityPackages(bool onlyKerberos);

// Makes the acceptor use this keytab (process-wide); empty leaves the default.
void gvSetAcceptorKeytab(const std::string& path);

class SecContext {
 public:
  enum class Role { Initiator, Acceptor };
  enum class Step { Complete, Continue, Failed };

  // `package` is one of the names above. An initiator names its target as a service
  // principal ("HOST/host.example.test"); `user` and `password`, when given, acquire the
  // initiator's credentials from the realm instead of the credential cache.
  SecContext(Role role, std::string package, std::string target = {}, std::string user = {}, std::string password = {});
  ~SecContext();
  SecContext(const SecContext&) = delete;
  SecContext& operator=(const SecContext&) = delete;

  // One step: the peer's token in (empty for an initiator's first step), the token to
  // send out. After Failed, mzError says why (never a password).
  Step meStep(const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

  // Of a completed acceptor: the client's principal ("alice@CORVANE.TEST") and the local
  // account it maps to (empty when none).
  std::string mzPeerName() const;
  std::string mzLocalName() const;
  const std::string& mzError() const { return error_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string error_;
};
