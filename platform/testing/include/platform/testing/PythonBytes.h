// Test support: golden bytes from Python's struct and uuid modules, so that expected
// encodings do not depend on our own encoder, and their hex form.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace plat::testing {

using Bytes = std::vector<uint8_t>;

namespace detail {

// One Python process for the whole test program (starting Python costs far more than
// evaluating an expression): it reads one expression a line and answers its bytes as
// hex, or "ERR <reason>".
class PythonOracle {
 public:
  static PythonOracle& instance() {
    static PythonOracle oracle;
    return oracle;
  }

  bool mbEval(const std::string& expression, std::string& answer) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!in_ || !out_) return false;
    std::string line = expression;
    for (char& c : line)
      if (c == '\n') c = ' ';
    if (std::fprintf(in_, "%s\n", line.c_str()) < 0 || std::fflush(in_) != 0) return false;
    answer.clear();
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') answer += static_cast<char>(c);
    return c == '\n';
  }

 private:
  PythonOracle() {
    static const char* const kScript =
        "import struct, sys, uuid\n"
        "T = lambda s: struct.pack(\"<i\", len(s.encode(\"utf-16-le\"))) + s.encode(\"utf-16-le\")\n"
        "for line in sys.stdin:\n"
        "    try:\n"
        "        sys.stdout.write(bytes(eval(line)).hex() + \"\\n\")\n"
        "    except Exception as e:\n"
        "        sys.stdout.write(\"ERR \" + repr(e).replace(\"\\n\", \" \") + \"\\n\")\n"
        "    sys.stdout.flush()\n";
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::execlp("python3", "python3", "-c", kScript, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = ::fdopen(toChild[1], "w");
    out_ = ::fdopen(fromChild[0], "r");
  }
  ~PythonOracle() {
    if (in_) std::fclose(in_);  // end of input ends the loop
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  std::mutex lock_;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace detail

// Evaluates a one-line Python expression (struct and uuid imported) that yields bytes
// and returns them. T(text) gives a counted text (int32 byte count and UTF-16LE).
inline Bytes pythonBytes(const std::string& expression) {
  Bytes out;
  std::string text;
  if (!detail::PythonOracle::instance().mbEval(expression, text)) {
    ADD_FAILURE() << "cannot run python3";
    return out;
  }
  if (text.rfind("ERR", 0) == 0) {
    ADD_FAILURE() << "python3 failed on: " << expression << "\n" << text;
    return out;
  }
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Lower-case hex digits, two a byte.
inline std::string hex(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

}  // namespace plat::testing
