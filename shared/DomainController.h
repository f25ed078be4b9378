// Where a domain's controller is: the name that directory fall-backs and group
// listings ask, as "\\host". A domain that is this computer (its NetBIOS name) or
// "BUILTIN" is local: no controller, no look-up. Other domains are looked up once per
// process and remembered, also when the look-up found nothing:
//  - the server key's `DomainControllers` (REG_MULTI_SZ, entries "DOMAIN=host") first,
//  - else the DNS service record `_ldap._tcp.dc._msdcs.<domain>` (the lowest priority,
//    then the highest weight).
// An empty answer means none was found; no error is reported.
#pragma once

#include <functional>
#include <string>

std::string gzGetDomainController(const std::string& domain, bool& local);

// Test hooks: the DNS look-up (the service record's target host, empty when none), and
// forgetting what was remembered.
void gvSetDomainControllerLookup(std::function<std::string(const std::string& domain)> lookup);
void gvForgetDomainControllers();
