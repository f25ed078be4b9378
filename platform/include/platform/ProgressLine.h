// One line of progress for long work in the administrators' tools, rewritten in place
// on a terminal: bytes so far and of how many, the rate and the time left, or the step
// and the time left. It writes only when its stream is a terminal, so output that goes
// to a file or a pipe is the same as without it. It redraws at most ten times a second
// and clears its line when done (finish() or the destructor), so what the tool prints
// afterwards starts on a clean line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace plat {

class ProgressLine {
 public:
  // `label` starts the line ("add", "analysing Demo").
  explicit ProgressLine(std::string label, FILE* stream = stderr);
  ~ProgressLine() { finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // False when the stream is not a terminal: nothing is ever written.
  bool shown() const { return shown_; }
  // "label: 512.0 MiB of 2.0 GiB (25%), 850.3 MiB/s, 0:02 left" (total < 0: unknown).
  void bytes(int64_t done, int64_t total);
  // "label: step 4 of 18 (22%), 0:05 left".
  void steps(int64_t done, int64_t total);
  // Clears the line.
  void finish();

  // The texts drawn, apart from the terminal: for the tests.
  static std::string bytesText(const std::string& label, int64_t done, int64_t total, double seconds);
  static std::string stepsText(const std::string& label, int64_t done, int64_t total, double seconds);

 private:
  bool due(bool last);
  void draw(const std::string& text);
  std::string label_;
  FILE* stream_;
  bool shown_;
  size_t width_ = 0;  // of the text on the line now
  std::chrono::steady_clock::time_point start_, drawn_;
};

}  // namespace plat
