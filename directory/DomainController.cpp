/*
 * Turns a domain name into the "\\host" form by passing it through a chain that stops at the first
 * answer: local names, remembered results, the configured list, then the installed hook or a DNS
 * query. One mutex guards the cache and the hook, and it stays held during the look-up itself, so
 * other callers wait while a query runs. A hook therefore must not call back into the three
 * functions that take this lock.
 */
#include "DomainController.h"

#include <map>
#include <mutex>
#include <vector>

#include "ComputerName.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/Registry.h"
#include "platform/Text.h"

// Last: the resolver's compatibility names (DELETE ...) would clash with ours.
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

namespace {

std::mutex cacheLock;
std::map<std::string, std::string, plat::CaselessLess> cache;
std::function<std::string(const std::string&)> lookupHook;

// The configured controller of a domain, if any.
bool configured(const std::string& domain, std::string& host) {
  const std::optional<std::vector<std::string>> entries = ::settings::goReadMachineList(::settings::kDomainControllers);
  if (!entries) return false;
  for (const std::string& entry : *entries) {
    const size_t eq = entry.find('=');
    // An entry without "=" or without a host after it is passed over, so a later complete entry
    // for the same domain still counts.
    if (eq == std::string::npos || eq + 1 >= entry.size()) continue;
    if (plat::iequals(entry.substr(0, eq), domain)) {
      host = entry.substr(eq + 1);
      return true;
    }
  }
  return false;
}

// The target of the domain's best LDAP service record for domain controllers.
std::string serviceRecordTarget(const std::string& domain) {
  // The prefix added below has 21 characters, so 200 for the domain keeps the query name under the
  // 255 that DNS allows.
  if (domain.empty() || domain.size() > 200 || domain.find_first_of(" \t\r\n/\\") != std::string::npos) return {};
  struct __res_state state {};
  if (res_ninit(&state) != 0) return {};
  state.retrans = 2;  // a missing name service answers within a few seconds
  state.retry = 1;
  const std::string name = "_ldap._tcp.dc._msdcs." + domain;
  std::vector<unsigned char> answer(NS_MAXMSG);
  const int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
  res_nclose(&state);
  return n > 0 ? gzBestServiceTarget(answer.data(), static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string gzBestServiceTarget(const unsigned char* answer, size_t size) {
  if (!answer || size == 0 || size > NS_MAXMSG) return {};
  ns_msg message;
  if (ns_initparse(answer, static_cast<int>(size), &message) != 0) return {};
  std::string best;
  // Both start values lie outside the 16-bit range of the record fields, so the first readable
  // record wins. With (priority, weight) of (10,5), (0,1) and (0,9) the third is kept; on a full
  // tie the earlier one stays.
  int bestPriority = 1 << 17, bestWeight = -1;
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    ns_rr record;
    // The record data holds priority, weight and port in two bytes each, then a name of at least
    // one byte: 7 in all.
    if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != ns_t_srv || ns_rr_rdlen(record) < 7)
      continue;
    const unsigned char* rdata = ns_rr_rdata(record);
    const int priority = ns_get16(rdata), weight = ns_get16(rdata + 2);
    char target[NS_MAXDNAME];
    // The name may be compressed, with pointers into earlier parts of the reply, so the bounds of
    // the whole message are passed.
    if (dn_expand(ns_msg_base(message), ns_msg_end(message), rdata + 6, target, sizeof target) < 0) continue;
    if (priority < bestPriority || (priority == bestPriority && weight > bestWeight)) {
      bestPriority = priority;
      bestWeight = weight;
      best = target;
    }
  }
  return best;
}

std::string gzGetDomainController(const std::string& domain, bool& local) {
  local = false;
  std::lock_guard<std::mutex> hold(cacheLock);
  const std::string& computer = ComputerName::gzGetName();
  // The blank stands in for an unknown computer name, so that an empty domain does not compare
  // equal to it and count as local.
  if (plat::iequals(domain, computer.empty() ? std::string(" ") : computer) || plat::iequals(domain, "BUILTIN")) {
    local = true;
    return {};
  }
  const auto found = cache.find(domain);
  if (found != cache.end()) return found->second;
  std::string host;
  if (!configured(domain, host)) host = lookupHook ? lookupHook(domain) : serviceRecordTarget(domain);
  const std::string name = host.empty() ? std::string() : "\\\\" + host;
  cache[domain] = name;
  return name;
}

void gvSetDomainControllerLookup(std::function<std::string(const std::string&)> lookup) {
  std::lock_guard<std::mutex> hold(cacheLock);
  lookupHook = std::move(lookup);
}

void gvForgetDomainControllers() {
  std::lock_guard<std::mutex> hold(cacheLock);
  cache.clear();
}
