// The name of a routine as log lines and socket errors report it ("Class::method"),
// taken from the compiler's own name of the calling function, so that it follows the
// code when a function is renamed or moved instead of going stale as a typed text.
#pragma once

#include <string>
#include <string_view>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
// Where a routine is called from: the standard's source location.
using RoutineSite = std::source_location;
#else
// The same for a compiler whose standard library lacks std::source_location (clang 14
// with libstdc++ 12, the fuzzing build): the function's plain name only.
struct RoutineSite {
  static constexpr RoutineSite current(const char* function = __builtin_FUNCTION()) noexcept {
    RoutineSite site;
    site.function_ = function;
    return site;
  }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* function_ = "";
};
#endif

// "Class::method" of a compiler function name such as
// "HRESULT RequestConnection::mhRead()" (return type, parameters and qualifiers dropped;
// a lambda reports the routine it is written in).
std::string routineNameOf(std::string_view functionName);

// The calling routine's name.
inline std::string routineName(const RoutineSite& where = RoutineSite::current()) {
  return routineNameOf(where.function_name());
}
