// The domain this server belongs to, as the directory synchronisation compares it with
// the domain part of directory group names ("DOMAIN\group") and with the domain of
// directory users: the NetBIOS name of the Kerberos realm the server is joined to.
//
//   1. The realm: that of the first key of the server key's `KerberosKeytab` (the keys
//      this server accepts tickets with, so the realm it is joined to); without that
//      setting, or a keytab that cannot be read or holds no key, krb5's default realm
//      (`default_realm` of krb5.conf, or of $KRB5_CONFIG).
//   2. Its NetBIOS name: the global catalog's `Domains` entry (GlobalCatalog.h) whose
//      naming context is the realm's ("CORVANE.TEST" -> "dc=corvane,dc=test", letter
//      case and blanks after commas ignored); else the realm's first label
//      ("CORVANE.TEST" -> "CORVANE", the name a domain gets by default). Without any
//      realm, the one domain of `Domains` when it holds exactly one.
//   3. Empty when nothing names it: the domain rules that depend on it then keep every
//      name that belongs to a domain.
// Read afresh on each call (a run reads it once); throws nothing.
#pragma once

#include <string>

std::string gzGetWorkstationDomain();

// The realm of step 1 alone (empty when there is none); for the log and the tests.
std::string gzGetJoinedRealm();
