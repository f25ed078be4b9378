// Where a domain's controller is: the name that directory fall-backs and group
// listings ask, as "\\host". A domain that is this computer (its NetBIOS name) or
// "BUILTIN" is local: no controller, no look-up. Other domains are looked up once per
// process and remembered, also when the look-up found nothing:
//  - the server key's `DomainControllers` (REG_MULTI_SZ, entries "DOMAIN=host") first,
//  - else the DNS service record `_ldap._tcp.dc._msdcs.<domain>` (the lowest priority,
//    then the highest weight).
// An empty answer means none was found; no error is reported.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

std::string gzGetDomainController(const std::string& domain, bool& local);

// The target host of the best SRV record (lowest priority, then highest weight) in
// the answer section of a DNS reply; empty when it holds none or cannot be read.
std::string gzBestServiceTarget(const unsigned char* answer, size_t size);

// Test hooks: the DNS look-up (the service record's target host, empty when none), and
// forgetting what was remembered.
void gvSetDomainControllerLookup(std::function<std::string(const std::string& domain)> lookup);
void gvForgetDomainControllers();
