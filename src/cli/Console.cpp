/*
 * Writes the CLI's output and reads its secret input on a POSIX terminal. Every writer ends in one
 * helper that encodes UTF-8, writes and flushes; out, err, error and event only add the line
 * break, the program prefix or the JSON encoding. Terminal queries use isatty, the window size of
 * standard error and the locale's codeset, and displayWidth and fitWidth use them to measure and
 * cut text in columns. readSecretLine turns echo off only while it reads, then restores the saved
 * settings.
 */
#include "cli/Console.h"

#include <QJsonDocument>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

namespace Console {

namespace {

void write(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

void out(const QString &line)
{
    write(stdout, line + u'\n');
}

void err(const QString &line)
{
    write(stderr, line + u'\n');
}

void error(const QString &message)
{
    err(QStringLiteral("plumex-cli: ") + message);
}

void errText(const QString &text)
{
    write(stderr, text);
}

void event(const QJsonObject &object)
{
    // Compact JSON has no line breaks, so each object stays on one line.
    out(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

bool stdoutIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

bool stderrIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

bool stdinIsTerminal()
{
    return isatty(STDIN_FILENO) == 1;
}

int terminalColumns()
{
    winsize size{};
    // Standard error is asked because the progress bar is drawn there; a failed ioctl, a
    // redirected stream or a reported width of 0 all give 80.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

bool utf8Terminal()
{
    // Qt has set the locale from the environment by now.
    const char *codeset = nl_langinfo(CODESET);
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

int displayWidth(QStringView text)
{
    int columns = 0;
    // A negative width falls to the ranges below: code points in them count two columns, all
    // others one, so unprintable characters also count one.
    for (const char32_t code : text.toUcs4()) {
        const int width = wcwidth(wchar_t(code));
        // Outside a UTF-8 locale wcwidth knows nothing beyond ASCII: count wide scripts by hand.
        if (width >= 0)
            columns += width;
        else
            columns += (code >= 0x1100 &&
                        (code <= 0x115f || (code >= 0x2e80 && code <= 0xa4cf) ||
                         (code >= 0xac00 && code <= 0xd7a3) || (code >= 0xf900 && code <= 0xfaff) ||
                         (code >= 0xfe30 && code <= 0xfe4f) || (code >= 0xff00 && code <= 0xff60) ||
                         (code >= 0xffe0 && code <= 0xffe6)))
                           ? 2
                           : 1;
    }
    return columns;
}

QString fitWidth(const QString &text, int columns)
{
    if (displayWidth(text) <= columns)
        return text;
    const QString ellipsis = utf8Terminal() ? QStringLiteral("…") : QStringLiteral("~");
    QString cut;
    for (const char32_t code : text.toUcs4()) {
        const QString next = cut + QString::fromUcs4(&code, 1);
        // One column is held back for the ellipsis; e.g. with columns 10 the cut keeps at most 9
        // columns of text.
        if (displayWidth(next) + 1 > columns)
            break;
        cut = next;
    }
    return cut + ellipsis;
}

std::optional<QString> readSecretLine(const QString &prompt)
{
    termios saved{};
    // The prompt is written and echo switched off only when standard input is a terminal whose
    // settings could be read; piped input is read without a prompt.
    const bool echoOff = stdinIsTerminal() && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (echoOff) {
        errText(prompt);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    QByteArray line;
    int c = 0;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n')
        line.append(char(c));
    if (echoOff) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        errText(QStringLiteral("\n"));
    }
    // An empty line ended by a newline still gives an empty string; only end of input with nothing
    // read gives none.
    if (c == EOF && line.isEmpty())
        return std::nullopt;
    // A carriage return before the newline is dropped.
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

} // namespace Console
