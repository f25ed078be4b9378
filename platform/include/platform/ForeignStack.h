// Calls into the machine's account and security libraries on a stack that can hold them.
//
// PAM and its modules, the NSS modules behind getpwnam and getaddrinfo, Kerberos and
// the GSSAPI mechanisms with their plug-ins, LDAP with SASL and TLS, the SMB client:
// which of them a machine loads, and how deep they go, is the administrator's choice,
// not ours. They are written for ordinary threads, whose stack is the system's default
// (8 MiB), and some need much of it (pam_cap, for one, with a supplementary group).
// The server's connection threads have small stacks (ConnectionThreadStackKB, 256 KiB
// by default) so that thousands of connections cost little; such a library called on
// one overflows it, and the whole process ends.
//
// onForeignStack(f) runs f where at least kForeignStackBytes of stack are free: on the
// calling thread when that much of its stack is still free (a thread with a large
// stack, or a call nested inside another), else on a thread of foreign calls with a
// stack of that size, which the caller waits for. It returns what f returns and throws
// what f throws (any type, thrown pointers included). A thread of foreign calls that has
// ended its call waits for the next one, kForeignThreadIdleMs at most; a call that finds
// none waiting starts one. So calls one after another, or a flood of log-ins (several
// calls each), reuse a few threads: a thread started and ended per call costs the
// process's thread-start lock and an 8 MiB mapping made and unmapped each time, and
// under thousands of calls a second the calls waited on that lock by hundreds, each
// holding its connection's thread as working. An idle server keeps no such thread for
// long: their stacks' pages go back to the system when they end.
//
// At most kMostForeignThreads threads of foreign calls are alive, busy or waiting: a
// call that finds them all busy waits for the next one to end its call, in the order
// the calls came (its caller's thread waits meanwhile, as for its call). So a flood of
// log-ins through PAM, each on a connection thread of its own, never doubles the
// server's threads: the process's threads stay within its connection bound and a fixed
// number beside it. The cost: while that many calls are slow at once (a directory or a
// name server that does not answer), the next call waits for one of them to end. A call
// nested inside a foreign call runs on that call's thread and never waits for another.
//
// What f leaves in thread-local state (errno, a last socket error, COM error
// information) stays on the thread it ran on, which may run other calls later: f
// returns what its caller needs. f must not wait for its calling thread, which waits
// for f.
//
// When no thread can be started (the system is out of threads or memory), throws
// std::system_error: the call is never run on a stack too small for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace plat {

// The stack a foreign call gets: the system's default thread stack.
inline constexpr size_t kForeignStackBytes = size_t{8} << 20;
// How long a thread of foreign calls waits for the next call, and how many threads of
// foreign calls are alive at most (busy or waiting).
inline constexpr unsigned kForeignThreadIdleMs = 2000;
inline constexpr size_t kMostForeignThreads = 64;

// The bytes of the calling thread's stack below the caller's frame, as far as they can
// be known (0 when not).
size_t freeStackBytes();

// The core of onForeignStack, for one body without a result.
void runOnForeignStack(const std::function<void()>& body);

template <class F>
std::invoke_result_t<F&> onForeignStack(F&& f) {
  using Result = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<Result>, "a foreign call returns a value, not a reference");
  if constexpr (std::is_void_v<Result>) {
    runOnForeignStack([&f] { f(); });
  } else {
    std::optional<Result> result;
    runOnForeignStack([&f, &result] { result.emplace(f()); });
    return std::move(*result);
  }
}

// Threads started for foreign calls since the process began (the measure of reuse).
uint64_t foreignThreadStarts();

// Tests: makes the start of a foreign call's thread fail with this error number (0, the
// default, starts threads again); meanwhile no waiting thread takes a call either.
void setForeignThreadStartFailure(int error);

}  // namespace plat
