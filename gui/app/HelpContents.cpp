/*
 * Turns the roff source of a manual page into HTML and plain text, and keeps the user's choice
 * between web help and the built-in kind. manualFromRoff feeds the source line by line to a
 * Renderer, which sorts it into macros and text and collects both forms of the current block side
 * by side. A block reaches the output only when closeBlock runs, so whatever starts a new block
 * closes the old one first, and finish closes the last. The web help address is fixed at build
 * time, while the choice is stored through QSettings.
 */
#include "app/HelpContents.h"

#include <QSettings>
#include <QStringList>

namespace gui::app {

namespace {

// The words of a macro line: blanks separate them, double quotes hold blanks.
QStringList macroArguments(const QString& text) {
  QStringList out;
  QString word;
  // any records that a word has begun even if it has no characters yet, so "" yields an empty
  // argument while a run of blanks yields none.
  bool quoted = false, any = false;
  for (QChar c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) out << word;
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  // Ends the last word, also when its closing quote is missing.
  if (any) out << word;
  return out;
}

QString namedCharacter(const QString& name) {
  static const struct {
    const char* name;
    const char* text;
  } table[] = {{"em", "\u2014"}, {"en", "\u2013"}, {"bu", "\u2022"}, {"co", "\u00a9"}, {"aq", "'"},
               {"dq", "\""},     {"lq", "\u201c"}, {"rq", "\u201d"}, {"hy", "-"},      {"mi", "-"}};
  // The table's texts must be UTF-8 in the compiled program for fromUtf8 to read them. An unknown
  // name gives an empty string, so the escape vanishes from the output.
  for (const auto& row : table)
    if (name == QLatin1String(row.name)) return QString::fromUtf8(row.text);
  return {};
}

// Text with the inline escapes, into HTML and plain text. `font` is the font the text
// starts in ('R', 'B' or 'I'); the HTML closes every font it opened.
void appendInline(const QString& text, QChar font, QString& html, QString& plain) {
  // previous serves \fP, which returns to the font before the last change. From 'R', "\fBtar\fP x"
  // sets current to B and previous to R, then swaps them back, giving "<b>tar</b> x".
  QChar current = font, previous = 'R';
  auto open = [&html](QChar f) {
    if (f == 'B') html += QStringLiteral("<b>");
    if (f == 'I') html += QStringLiteral("<i>");
  };
  auto close = [&html](QChar f) {
    if (f == 'B') html += QStringLiteral("</b>");
    if (f == 'I') html += QStringLiteral("</i>");
  };
  // Both outputs get the same characters, but only the HTML side is escaped; passing text around
  // this function would let a "<" act as markup.
  auto put = [&](const QString& s) {
    html += s.toHtmlEscaped();
    plain += s;
  };
  open(current);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // A backslash at the very end has nothing to escape and is shown as it is.
    if (c != '\\' || i + 1 >= text.size()) {
      put(QString(c));
      continue;
    }
    const QChar e = text[++i];
    if (e == 'f' && i + 1 < text.size()) {
      QChar next = text[++i].toUpper();
      if (next == 'P') next = previous;
      if (next != 'B' && next != 'I') next = 'R';
      // The old font is closed before the new one opens, so font tags never nest and the single
      // close at the end is enough.
      close(current);
      previous = current;
      current = next;
      open(current);
    } else if (e == '-' || e == 'e') {
      put(e == '-' ? QStringLiteral("-") : QStringLiteral("\\"));
    } else if (e == '(' && i + 2 < text.size()) {
      put(namedCharacter(text.mid(i + 1, 2)));
      // Skips the two letters of the name; the loop's own increment then moves past the second.
      i += 2;
    } else if (e == '"') {
      break;  // a comment to the end of the line
    } else if (e == '&' || e == '/' || e == ',' || e == '|' || e == '^') {
      // zero-width
    } else {
      put(QString(e));
    }
  }
  close(current);
}

// Holds one open block at a time: kind_ says how it will be wrapped, blockHtml_ and blockPlain_
// hold its content, and html_ and plain_ hold the finished blocks. Lines must arrive in document
// order, because macros change how later lines are treated.
class Renderer {
 public:
  void line(const QString& raw) {
    if (raw.startsWith(QStringLiteral(".\\\"")) || raw.startsWith(QStringLiteral("'\\\""))) return;
    if (raw.startsWith('.')) {
      const QString body = raw.mid(1).trimmed();
      const qsizetype blank = body.indexOf(' ');
      const QString name = blank < 0 ? body : body.left(blank);
      macro(name, macroArguments(blank < 0 ? QString() : body.mid(blank + 1)));
      return;
    }
    // Outside preformatted text a blank line starts a new paragraph; inside it, the line falls
    // through to text() and is kept as an empty line.
    if (raw.trimmed().isEmpty() && !nofill_) {
      paragraph(Kind::Para);
      return;
    }
    text(raw, 'R');
  }

  ManualText finish() {
    closeBlock();
    ManualText out;
    out.title = title_;
    out.html = QStringLiteral("<html><body>") + html_ + QStringLiteral("</body></html>");
    out.plain = plain_;
    return out;
  }

 private:
  enum class Kind { None, Heading, Para, Tag, Definition, Preformatted };

  void macro(const QString& name, const QStringList& args) {
    if (name == "TH") {
      // ".TH TAR 1" gives "TAR(1)"; value() returns an empty string for a missing argument instead
      // of failing.
      if (!args.isEmpty()) title_ = args.value(0) + "(" + args.value(1) + ")";
    } else if (name == "SH" || name == "SS") {
      // The first closeBlock ends the text before the heading, the second emits the heading at
      // once so that the next line does not join it.
      closeBlock();
      kind_ = Kind::Heading;
      appendInline(args.join(' '), 'R', blockHtml_, blockPlain_);
      closeBlock();
      kind_ = Kind::Para;
    } else if (name == "PP" || name == "LP" || name == "P") {
      paragraph(Kind::Para);
    } else if (name == "TP" || name == "TQ") {
      closeBlock();
      kind_ = Kind::Tag;
      tagPending_ = true;
    } else if (name == "br") {
      // Preformatted lines already end in a newline, so a break would add a second one.
      if (kind_ == Kind::Preformatted) return;
      blockHtml_ += QStringLiteral("<br>");
      blockPlain_ += '\n';
      // Keeps append from putting a joining blank at the start of the new line.
      fresh_ = true;
    } else if (name == "nf" || name == "EX") {
      paragraph(Kind::Preformatted);
      nofill_ = true;
    } else if (name == "fi" || name == "EE") {
      nofill_ = false;
      paragraph(Kind::Para);
    } else if (name == "B" || name == "I") {
      text(args.join(' '), name[0]);
    } else if (name.size() == 2 && QStringLiteral("BIR").contains(name[0]) && QStringLiteral("BIR").contains(name[1])) {
      // Alternating fonts, the words joined without blanks.
      QString html, plain;
      // The fonts alternate by argument: ".BR tar (1)" makes "tar" bold and "(1)" regular, giving
      // "<b>tar</b>(1)".
      for (qsizetype k = 0; k < args.size(); ++k) appendInline(args[k], name[k % 2], html, plain);
      append(html, plain);
    }
    // Any other request changes nothing that is shown.
  }

  void text(const QString& raw, QChar font) {
    QString html, plain;
    appendInline(raw, font, html, plain);
    append(html, plain);
  }

  void append(const QString& html, const QString& plain) {
    if (kind_ == Kind::None) kind_ = Kind::Para;
    if (kind_ == Kind::Preformatted) {
      blockHtml_ += html + '\n';
      blockPlain_ += plain + '\n';
      return;
    }
    // Source lines of one paragraph are joined by a blank, except at the start of a block or after
    // a break.
    if (!fresh_ && !blockPlain_.isEmpty()) {
      blockHtml_ += ' ';
      blockPlain_ += ' ';
    }
    fresh_ = false;
    blockHtml_ += html;
    blockPlain_ += plain;
    if (tagPending_) {  // the line after .TP is the tag; the text after it its definition
      tagPending_ = false;
      // closeBlock resets kind_ to None, so Definition has to be set after it.
      closeBlock();
      kind_ = Kind::Definition;
    }
  }

  void paragraph(Kind next) {
    closeBlock();
    kind_ = next;
  }

  void closeBlock() {
    // Emptiness is judged by the plain text, since the HTML may hold font tags around nothing;
    // such a block is dropped.
    if (!blockPlain_.trimmed().isEmpty()) {
      switch (kind_) {
        case Kind::Heading:
          html_ += "<h3>" + blockHtml_ + "</h3>";
          break;
        case Kind::Tag:
          html_ += "<p style=\"margin-bottom:0\">" + blockHtml_ + "</p>";
          break;
        case Kind::Definition:
          html_ += "<p style=\"margin-top:0; margin-left:2em\">" + blockHtml_ + "</p>";
          break;
        case Kind::Preformatted:
          html_ += "<pre>" + blockHtml_ + "</pre>";
          break;
        default:
          html_ += "<p>" + blockHtml_ + "</p>";
          break;
      }
      if (!plain_.isEmpty()) plain_ += '\n';
      plain_ += blockPlain_.trimmed();
    }
    blockHtml_.clear();
    blockPlain_.clear();
    fresh_ = true;
    kind_ = Kind::None;
  }

  QString title_, html_, plain_, blockHtml_, blockPlain_;
  Kind kind_ = Kind::None;
  bool nofill_ = false, tagPending_ = false, fresh_ = true;
};

}  // namespace

ManualText manualFromRoff(const QString& roff) {
  Renderer renderer;
  for (const QString& line : roff.split('\n')) renderer.line(line);
  return renderer.finish();
}

QString webHelpAddress() {
#ifdef CORVANE_WEB_HELP_URL
  return QStringLiteral(CORVANE_WEB_HELP_URL);
#else
  return {};
#endif
}

namespace {
constexpr const char* kUseWebHelpKey = "WebHelp/UseWebHelp";
}  // namespace

bool useWebHelp() {
  const QSettings settings(QStringLiteral("Corvane"), QStringLiteral("CorvaneGUI"));
  // Web help counts as on until a choice has been stored. The two names given to QSettings must
  // match those in setUseWebHelp, or the stored choice would not be found.
  return settings.value(kUseWebHelpKey, true).toBool();
}

void setUseWebHelp(bool on) {
  QSettings settings(QStringLiteral("Corvane"), QStringLiteral("CorvaneGUI"));
  settings.setValue(kUseWebHelpKey, on);
  // Writes the choice to permanent storage now and does not wait for QSettings to do so later.
  settings.sync();
}

}  // namespace gui::app
