/*
 * Draws one progress line on a terminal and redraws it in place; on a stream that is no terminal
 * it writes nothing. bytes() and steps() first ask due(), which limits the rate and stamps drawn_,
 * then build the text from the time between start_ and drawn_ and pass it to draw(). width_ holds
 * the length of the text on screen, 0 for none, and finish() uses it to wipe the line.
 */
#include "platform/ProgressLine.h"

#include <unistd.h>

namespace plat {

namespace {

std::string amount(int64_t bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // Stops at TiB, the last unit: 1536 gives "1.5 KiB", and 5000 TiB stays in TiB.
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  char b[32];
  if (u == 0)
    std::snprintf(b, sizeof b, "%lld B", static_cast<long long>(bytes));
  else
    std::snprintf(b, sizeof b, "%.1f %s", v, units[u]);
  return b;
}

std::string duration(double seconds) {
  // Rounded to the nearest second before it is split, so 59.6 becomes "1:00" rather than "0:60";
  // 3725 becomes "1:02:05".
  const long long s = static_cast<long long>(seconds + 0.5);
  char b[32];
  if (s >= 3600)
    std::snprintf(b, sizeof b, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(b, sizeof b, "%lld:%02lld", s / 60, s % 60);
  return b;
}

std::string percent(int64_t done, int64_t total) {
  char b[16];
  // The division rounds down, so 199 of 200 shows 99% and 100% waits for the end. A total of 0
  // counts as complete.
  std::snprintf(b, sizeof b, " (%d%%)", static_cast<int>(total > 0 ? done * 100 / total : 100));
  return b;
}

// The time left at the rate so far; empty while nothing can be said.
std::string left(int64_t done, int64_t total, double seconds) {
  // Scales the elapsed time by what remains: 25 of 100 after 10 seconds gives 10 * 75 / 25 = 30,
  // shown as "0:30 left".
  if (done <= 0 || total < done || seconds <= 0) return "";
  return ", " + duration(seconds * static_cast<double>(total - done) / static_cast<double>(done)) + " left";
}

}  // namespace

ProgressLine::ProgressLine(std::string label, FILE* stream)
    : label_(std::move(label)),
      stream_(stream),
      shown_(::isatty(::fileno(stream)) != 0),
      start_(std::chrono::steady_clock::now()) {}

std::string ProgressLine::bytesText(const std::string& label, int64_t done, int64_t total, double seconds) {
  std::string text = label + ": " + amount(done);
  // A negative total means that the size is unknown: the amount and rate are shown without total,
  // percentage or time left.
  if (total >= 0) text += " of " + amount(total) + percent(done, total);
  if (seconds > 0) {
    char rate[32];
    std::snprintf(rate, sizeof rate, ", %.1f MiB/s", static_cast<double>(done) / 1048576.0 / seconds);
    text += rate;
  }
  return text + left(done, total, seconds);
}

std::string ProgressLine::stepsText(const std::string& label, int64_t done, int64_t total, double seconds) {
  return label + ": step " + std::to_string(done) + " of " + std::to_string(total) + percent(done, total) +
         left(done, total, seconds);
}

bool ProgressLine::due(bool last) {
  if (!shown_) return false;
  const auto now = std::chrono::steady_clock::now();
  // Redraws come at least 100 ms apart, except the first one on an empty line and the last, which
  // would otherwise leave an old state on screen.
  if (!last && width_ > 0 && now - drawn_ < std::chrono::milliseconds(100)) return false;
  drawn_ = now;
  return true;
}

void ProgressLine::bytes(int64_t done, int64_t total) {
  if (!due(total >= 0 && done >= total)) return;
  draw(bytesText(label_, done, total, std::chrono::duration<double>(drawn_ - start_).count()));
}

void ProgressLine::steps(int64_t done, int64_t total) {
  if (!due(done >= total)) return;
  draw(stepsText(label_, done, total, std::chrono::duration<double>(drawn_ - start_).count()));
}

void ProgressLine::draw(const std::string& text) {
  // Blanks over what is left of a longer text before.
  std::string line = "\r" + text;
  // After a text of 40 characters, one of 35 gets 5 blanks. width_ then takes the new text's
  // length without the blanks, as those cells are already clear.
  if (text.size() < width_) line += std::string(width_ - text.size(), ' ');
  width_ = text.size();
  std::fputs(line.c_str(), stream_);
  std::fflush(stream_);
}

void ProgressLine::finish() {
  if (!shown_ || width_ == 0) return;
  std::fprintf(stream_, "\r%s\r", std::string(width_, ' ').c_str());
  std::fflush(stream_);
  // Makes a second finish() do nothing and lets the next update draw at once.
  width_ = 0;
}

}  // namespace plat
