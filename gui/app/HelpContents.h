#pragma once
// Help > Contents and Help > Use Corvane Web Help of the configuration program.
//
// Contents shows the program's own manual page, CorvaneGUI(1), which is compiled into
// the program (the installed copy under the manual folder is the same text), so the help
// is there without man(1), a browser or a network. The page is roff written with the
// man macros; manualFromRoff turns the subset the project's pages use (.TH .SH .SS .PP
// .LP .P .TP .TQ .B .I .BI .BR .IB .IR .RB .RI .br .nf .fi .EX .EE, the escapes \- \e
// \fB \fI \fR \fP \& \(xx) into HTML for the help window and into plain text; anything
// else is shown as text, never run.
//
// Web help: the program opens the manual at the web-help address instead when the
// user's setting "Use Web Help" is on and the build names an address
// (CORVANE_WEB_HELP_URL); the setting is missing = on. It is the administrator's own
// choice, so it lives in the user's own settings (QSettings, organisation "Corvane",
// application "CorvaneGUI", key "WebHelp/UseWebHelp"), not in the server's registry,
// which an installed server does not let the administrator write.
#include <QString>

namespace gui::app {

struct ManualText {
  QString title;  // "CorvaneGUI(1)"
  QString html;   // for a QTextBrowser
  QString plain;  // the same words, one paragraph a line
};

ManualText manualFromRoff(const QString& roff);

// The program's manual page, as compiled in.
QString programManualRoff();

// The web-help address the build names ("" when none).
QString webHelpAddress();
bool useWebHelp();
void setUseWebHelp(bool on);

}  // namespace gui::app
