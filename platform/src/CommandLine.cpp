/*
 * Parses a program's command line with getopt_long, prints its help and reads passwords. Callers
 * describe options as CommandOption entries whose take handlers store a value or refuse it;
 * parseCommandLine runs those handlers in command-line order, then collects the operands. Failures
 * come back as false with a sentence in problem. Parsing works on getopt's process-wide variables,
 * so two threads must not parse at the same time. The secret readers share one line reader,
 * whether the source is a descriptor, the terminal or a private file.
 */
#include "platform/CommandLine.h"

#include <fcntl.h>
#include <getopt.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/StateRoot.h"

namespace plat {

// The handler keeps a reference, so target must outlive the option list. A value of false lets an
// option switch something off.
std::function<bool(const std::string&, std::string&)> setsFlag(bool& target, bool value) {
  return [&target, value](const std::string&, std::string&) {
    target = value;
    return true;
  };
}

std::function<bool(const std::string&, std::string&)> keepsText(std::string& target) {
  return [&target](const std::string& text, std::string&) {
    target = text;
    return true;
  };
}

CommandOption stateRootOption() {
  return {"root",
          0,
          true,
          [](const std::string& dir, std::string& problem) {
            if (dir.empty()) {
              problem = "--root needs a folder";
              return false;
            }
            if (stateRootFixed()) {
              // A program run for another account (Installation.h): its caller does not
              // choose the root; naming the installed one changes nothing.
              std::string named = dir;
              while (named.size() > 1 && named.back() == '/') named.pop_back();
              // The comparison is textual once trailing slashes are dropped: /srv/state// matches
              // /srv/state, but a link to that folder does not.
              if (named == chooseStateRoot().path) return true;
              problem = "--root " + dir +
                        " is refused: run for another account, this program works on the installed "
                        "state root " +
                        chooseStateRoot().path + " only";
              return false;
            }
            setStateRoot(dir);
            return true;
          },
          "DIR",
          "the machine state root (default: $CORVANE_ROOT, else the checkout's state/ for a program in its build*/bin, "
          "else /var/lib/corvane)"};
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
    // Long options return 256 plus their index, above any character code, so they cannot be
    // mistaken for a short option: the third entry returns 258 and is found again as options[2].
    longOptions.push_back({o.name, o.hasValue ? required_argument : no_argument, nullptr, static_cast<int>(256 + i)});
    if (o.shortName) {
      shortSpec += o.shortName;
      if (o.hasValue) shortSpec += ':';
    }
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});

  // Silences getopt's own messages; the caller gets the text in problem.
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
      // For a long option optopt holds its number, 256 or more, so the argument itself is named;
      // for a short one it is the letter.
      problem =
          "option " + (optopt && optopt < 256 ? std::string("-") + static_cast<char>(optopt) : seen) + " needs a value";
      return false;
    }
    const CommandOption* chosen = nullptr;
    if (c >= 256 && static_cast<size_t>(c - 256) < options.size()) {
      chosen = &options[static_cast<size_t>(c - 256)];
    } else {
      // The loop does not stop at a match, so when two options share a letter the later entry
      // wins.
      for (const CommandOption& o : options)
        if (o.shortName == c) chosen = &o;
    }
    if (!chosen) continue;
    std::string value = chosen->hasValue && optarg ? optarg : "";
    // Handlers take effect at once: what earlier ones stored stays when a later option fails. An
    // option without a handler is accepted and ignored.
    if (chosen->take && !chosen->take(value, problem)) return false;
  }
  // Without the + prefix getopt_long has normally moved the operands behind the options in argv by
  // now. With it, everything from the first operand on lands here, even text that looks like an
  // option.
  for (int i = optind; i < argc; ++i) operands.emplace_back(argv[i]);
  return true;
}

// Help waits until the whole line has parsed: an unknown option after -h gives the error instead,
// and the handlers of other options still run first.
bool parseCommandLine(int argc, char** argv, const std::vector<CommandOption>& options, OperandOrder order,
                      std::vector<std::string>& operands, std::string& problem, const CommandHelp& help) {
  bool wanted = false;
  std::vector<CommandOption> all = options;
  all.push_back({"help", 'h', false, [&wanted](const std::string&, std::string&) { return wanted = true; }, nullptr,
                 "print this help and exit"});
  if (!parseCommandLine(argc, argv, all, order, operands, problem)) return false;
  // Passes options, not all, because helpText adds its own line for -h.
  if (wanted) printHelpAndExit(help, options);
  return true;
}

std::string helpText(const CommandHelp& help, const std::vector<CommandOption>& options) {
  std::string out = std::string("usage: ") + help.usage + "\n";
  if (help.summary && *help.summary) out += std::string("\n") + help.summary + "\n";
  // Entries wider than the column get their text on the next line.
  constexpr size_t kColumn = 30;
  auto entry = [&out](const std::string& left, const char* text) {
    out += "  " + left;
    // Texts start at column 30: "-h, --help" takes 12 characters with its indent and gets 18
    // blanks.
    if (left.size() + 2 >= kColumn) {
      out += "\n" + std::string(kColumn, ' ');
    } else {
      out += std::string(kColumn - 2 - left.size(), ' ');
    }
    out += std::string(text ? text : "") + "\n";
  };
  if (!help.verbs.empty()) {
    out += std::string("\n") + (help.verbsHeading ? help.verbsHeading : "verbs") + ":\n";
    for (const CommandVerb& v : help.verbs)
      entry(std::string(v.name) + (v.operands && *v.operands ? std::string(" ") + v.operands : ""), v.help);
  }
  out += "\noptions:\n";
  for (const CommandOption& o : options) {
    // Four blanks stand in for the letter part, so the long names line up.
    std::string left = o.shortName ? std::string("-") + o.shortName + ", " : std::string("    ");
    left += std::string("--") + o.name;
    if (o.hasValue) left += std::string(" ") + (o.valueName ? o.valueName : "VALUE");
    entry(left, o.help);
  }
  entry("-h, --help", "print this help and exit");
  if (help.notes && *help.notes) out += std::string("\n") + help.notes + "\n";
  return out;
}

void printHelpAndExit(const CommandHelp& help, const std::vector<CommandOption>& options) {
  if (std::getenv("CORVANE_HELP_LIST")) {
    for (const CommandOption& o : options) {
      std::printf("--%s\n", o.name);
      if (o.shortName) std::printf("-%c\n", o.shortName);
    }
    for (const CommandVerb& v : help.verbs) std::printf("verb %s\n", v.name);
  } else {
    std::fputs(helpText(help, options).c_str(), stdout);
  }
  std::fflush(stdout);
  // Ends the process without unwinding, so destructors of the callers' local objects do not run.
  std::exit(0);
}

namespace {

// Counts the bytes before the newline, a carriage return included: 4096 pass, one more is refused.
constexpr size_t kMaxSecretLine = 4096;

// Reads byte by byte, so nothing after the line is taken from the descriptor.
bool readLine(int fd, std::string& secret, std::string& problem) {
  secret.clear();
  // Tells an empty line, which succeeds with an empty secret, from input that ends before its
  // first byte, which is an error.
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = std::string("cannot read the password: ") + ::strerror(errno);
      return false;
    }
    // End of input closes a line too, so a file without a final newline is accepted.
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    if (secret.size() >= kMaxSecretLine) {
      ::explicit_bzero(secret.data(), secret.size());
      secret.clear();
      problem = "the password line is too long";
      return false;
    }
    secret.push_back(c);
  }
  if (!any) {
    problem = "no password given";
    return false;
  }
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return true;
}

}  // namespace

bool readSecretLine(int fd, const std::string& prompt, std::string& secret, std::string& problem) {
  // A given descriptor is read as it is, with no prompt and no change of echo.
  if (fd >= 0) return readLine(fd, secret, problem);
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) {
    problem = "no terminal to read the password from";
    return false;
  }
  termios saved{};
  const bool haveModes = ::tcgetattr(tty, &saved) == 0;
  if (haveModes) {
    termios quiet = saved;
    // Typed characters stay hidden, while ECHONL still shows the final newline, so later output
    // starts on a fresh line. TCSAFLUSH drops input typed before the switch.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  if (!prompt.empty()) (void)!::write(tty, prompt.data(), prompt.size());
  const bool ok = readLine(tty, secret, problem);
  // Done after a failed read as well, or the terminal would stay without echo.
  if (haveModes) ::tcsetattr(tty, TCSAFLUSH, &saved);
  ::close(tty);
  return ok;
}

bool readPrivateSecretFile(const std::string& path, std::string& secret, std::string& problem) {
  if (path == "-") return readLine(0, secret, problem);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    problem = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The checks look at the open descriptor, not the path, so they hold for the very file that is
  // read even if the path is replaced meanwhile. No byte is read before they pass.
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    problem = "cannot read " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    ok = false;
    problem = path + " is not a file";
  } else if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    // Mode 0640 ends here, since 0640 & 077 is 040; 0600 and 0400 pass. The owner must be the
    // effective user, root included.
    ok = false;
    problem = path + " may be read by others: it must belong to you and have mode 0600 (chmod 600 " + path + ")";
  }
  if (ok) ok = readLine(fd, secret, problem);
  ::close(fd);
  return ok;
}

}  // namespace plat
