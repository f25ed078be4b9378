/*
 * Keeps the process-wide text settings and a stack of default string files, and answers each
 * request for a text with its English default. taggedText cuts the number tag off a title and
 * passes the rest through text().
 */
#include "kit/Strings.h"

#include <vector>

namespace gui::strings {
namespace {

struct State {
  QString maker, product, language, folder;
  std::vector<QString> defaultFiles;
};

// Built on first use, so calls made before init() find empty strings and an empty stack.
State& state() {
  static State s;
  return s;
}

}  // namespace

void init(const QString& maker, const QString& product, const QString& language, const QString& folder) {
  State& s = state();
  s.maker = maker;
  s.product = product;
  s.language = language;
  s.folder = folder;
}

QString language() { return state().language; }

QString text(int /*number*/, const QString& /*section*/, const QString& /*file*/, const QString& english) {
  // English only: no string file holds a translation, so the default is the text.
  return english.isNull() ? QString(QLatin1String("")) : english;
}

QString taggedText(const QString& tagged, const QString& section) {
  const qsizetype brace = tagged.indexOf(QLatin1Char('{'));
  if (brace < 0) return tagged;
  qsizetype end = brace + 1;
  while (end < tagged.size() && tagged[end].isDigit() && tagged[end].unicode() < 128) ++end;
  // A brace without a digit after it is ordinary text.
  if (end == brace + 1) return tagged;
  bool ok = false;
  const int number = tagged.mid(brace + 1, end - brace - 1).toInt(&ok);
  // A number too large for int leaves the text, tag included, unchanged.
  if (!ok) return tagged;
  // "&File{0" has its brace at 5, giving number 0 and "&File". Anything after the digits is
  // dropped too.
  return text(number, section, defaultFile(), tagged.left(brace));
}

void pushDefaultFile(const QString& file) { state().defaultFiles.push_back(file); }

void popDefaultFile() {
  auto& files = state().defaultFiles;
  if (!files.empty()) files.pop_back();
}

QString defaultFile() {
  const auto& files = state().defaultFiles;
  return files.empty() ? QString() : files.back();
}

}  // namespace gui::strings
