// The name of a routine as log lines and socket errors report it ("Class::method"),
// taken from the compiler's own name of the calling function, so that it follows the
// code when a function is renamed or moved instead of going stale as a typed text.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

// "Class::method" of a compiler function name such as
// "HRESULT RequestConnection::mhRead()" (return type, parameters and qualifiers dropped;
// a lambda reports the routine it is written in).
std::string routineNameOf(std::string_view functionName);

// The calling routine's name.
inline std::string routineName(const std::source_location& where = std::source_location::current()) {
  return routineNameOf(where.function_name());
}
