#include "base/Routine.h"

std::string routineNameOf(std::string_view functionName) {
  // The name ends before the parameter list: the first "(" that is not part of an
  // operator name such as "operator()".
  size_t end = functionName.find('(');
  while (end != std::string_view::npos && end >= 8 && functionName.substr(end - 8, 8) == "operator")
    end = functionName.find('(', end + 2);
  std::string_view name = functionName.substr(0, end);
  // The return type and the specifiers come before it, separated by a space; a space
  // inside template arguments ("<a, b>") does not count.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<')
      ++depth;
    else if (name[i] == '>' && depth > 0)
      --depth;
    else if (name[i] == ' ' && depth == 0)
      start = i + 1;
  }
  return std::string(name.substr(start));
}
