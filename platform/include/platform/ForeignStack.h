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
// stack, or a call nested inside another), else on a thread started for this call with
// a stack of that size, which the caller waits for. It returns what f returns and throws
// what f throws (any type, thrown pointers included). The thread is not kept: its stack
// is reserved only while the call runs, and the pages the call touched go back to the
// system when it ends, so an idle connection costs nothing more.
//
// What f leaves in thread-local state (errno, a last socket error, COM error
// information) stays on the thread it ran on: f returns what its caller needs. f must
// not wait for its calling thread, which waits for f.
//
// When no thread can be started (the system is out of threads or memory), throws
// std::system_error: the call is never run on a stack too small for it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace plat {

// The stack a foreign call gets: the system's default thread stack.
inline constexpr size_t kForeignStackBytes = size_t{8} << 20;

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

// Tests: makes the start of a foreign call's thread fail with this error number (0, the
// default, starts threads again).
void setForeignThreadStartFailure(int error);

}  // namespace plat
