#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringView>

#include <optional>

// The CLI's two output streams: results on standard output, messages and the progress bar on
// standard error. Every write is UTF-8 and flushed at once, so lines of both streams appear in
// the order they were written.
namespace Console {

void out(const QString &line); // a line on standard output
void err(const QString &line); // a line on standard error
// "plumex-cli: " and the message on standard error.
void error(const QString &message);
// Text on standard error without a line break (the progress bar's redraws).
void errText(const QString &text);
// One JSON object per line on standard output.
void event(const QJsonObject &object);

bool stdoutIsTerminal();
bool stderrIsTerminal();
bool stdinIsTerminal();
// Columns of the terminal on standard error; 80 when it does not say.
int terminalColumns();
// Whether the terminal's character set is UTF-8 (block characters can be drawn).
bool utf8Terminal();

// Columns a text takes on a terminal: wide (CJK) characters take two, combining marks none.
int displayWidth(QStringView text);
// The text cut to at most columns columns, an ellipsis marking the cut.
QString fitWidth(const QString &text, int columns);

// A line from standard input without its line break; echo is off while it is typed on a
// terminal, after the prompt (standard error). None at the end of input.
std::optional<QString> readSecretLine(const QString &prompt);

} // namespace Console
