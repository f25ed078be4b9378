#include "platform/CommandLine.h"

#include <getopt.h>

#include "platform/StateRoot.h"

namespace plat {

CommandOption stateRootOption() {
  return {"root", 0, true, [](const std::string& dir, std::string& problem) {
            if (dir.empty()) {
              problem = "--root needs a folder";
              return false;
            }
            setStateRoot(dir);
            return true;
          }};
}

bool parseCommandLine(int argc, char** argv, const std::vector<CommandOption>& options, OperandOrder order,
                      std::vector<std::string>& operands, std::string& problem) {
  operands.clear();
  // "+" stops at the first operand; ":" reports a missing value apart from an unknown
  // option. Long options only are matched in full ("--ro" is not "--root").
  std::string shortSpec = order == OperandOrder::OptionsFirst ? "+:" : ":";
  std::vector<option> longOptions;
  for (size_t i = 0; i < options.size(); ++i) {
    const CommandOption& o = options[i];
    longOptions.push_back({o.name, o.hasValue ? required_argument : no_argument, nullptr, static_cast<int>(256 + i)});
    if (o.shortName) {
      shortSpec += o.shortName;
      if (o.hasValue) shortSpec += ':';
    }
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});

  opterr = 0;
  optind = 0;  // a full restart, so the parser can run more than once in a process
  for (;;) {
    int longIndex = -1;
    int c = ::getopt_long(argc, argv, shortSpec.c_str(), longOptions.data(), &longIndex);
    if (c == -1) break;
    const std::string seen = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    if (c == '?') {
      problem = "unknown option " + (optopt ? std::string("-") + static_cast<char>(optopt) : seen);
      return false;
    }
    if (c == ':') {
      problem = "option " + (optopt && optopt < 256 ? std::string("-") + static_cast<char>(optopt) : seen) +
                " needs a value";
      return false;
    }
    const CommandOption* chosen = nullptr;
    if (c >= 256 && static_cast<size_t>(c - 256) < options.size()) {
      chosen = &options[static_cast<size_t>(c - 256)];
    } else {
      for (const CommandOption& o : options)
        if (o.shortName == c) chosen = &o;
    }
    if (!chosen) continue;
    std::string value = chosen->hasValue && optarg ? optarg : "";
    if (chosen->take && !chosen->take(value, problem)) return false;
  }
  for (int i = optind; i < argc; ++i) operands.emplace_back(argv[i]);
  return true;
}

}  // namespace plat
