/*
 * Shows one package at a time: beginPackage resets the state and writes the preparing line,
 * beginUpload switches to uploading and seeds the transfer rate at zero bytes, update feeds byte
 * counts to the rate and then redraws or logs, and clear erases the bar before other text goes to
 * standard error. In Bar style each draw rewrites the same terminal line after a carriage return
 * and an erase-line sequence; Lines style writes whole lines; Silent writes nothing, though update
 * still feeds the rate that rate() returns.
 */
#include "cli/ProgressDisplay.h"

#include "cli/Console.h"

#include <algorithm>
#include <cmath>

namespace {

// A terminal is redrawn at most this often unless the percentage changes.
constexpr qint64 kRedrawMs = 250;

// Carriage return to the start of the line, then the ANSI sequence that erases the whole line.
const QString kClearLine = QStringLiteral("\r\x1b[2K");

} // namespace

ProgressDisplay::ProgressDisplay(Style style)
    : m_style(style)
{
    m_clock.start();
}

QString ProgressDisplay::prefix() const
{
    // The counter shows only in a run of several packages, e.g. "[2/5] "; a single package has no
    // prefix.
    return m_count > 1 ? QStringLiteral("[%1/%2] ").arg(m_index).arg(m_count) : QString();
}

void ProgressDisplay::beginPackage(int index, int count, const QString &fileName, qint64 bytes)
{
    m_index = index;
    m_count = count;
    m_name = fileName;
    m_total = bytes;
    m_uploading = false;
    m_lastPercent = -1;
    m_resumeTold = false;
    // Each package measures its rate and percentages from scratch.
    m_rate.reset();
    const QString line =
        prefix() + fileName + QStringLiteral(" (%1): preparing").arg(formatBytes(double(bytes)));
    if (m_style == Style::Bar) {
        const QString dots = Console::utf8Terminal() ? QStringLiteral("…") : QStringLiteral("...");
        Console::errText(kClearLine +
                         Console::fitWidth(line + dots, Console::terminalColumns() - 1));
        m_drawn = true;
    } else if (m_style == Style::Lines) {
        Console::err(line);
    }
}

void ProgressDisplay::beginUpload(const QString &name)
{
    // A second call for the same package changes nothing, so the name and the rate's start are set
    // once.
    if (m_uploading)
        return;
    m_uploading = true;
    if (!name.isEmpty())
        m_name = name;
    m_rate.reset();
    m_rate.add(m_clock.elapsed(), 0);
    if (m_style == Style::Lines)
        Console::err(prefix() + m_name + QStringLiteral(": uploading"));
    else
        draw();
}

double ProgressDisplay::fraction() const
{
    // A size of 0 or less gives 0 instead of dividing by it.
    if (m_total <= 0)
        return 0;
    return std::clamp(double(m_rate.bytes()) / double(m_total), 0.0, 1.0);
}

void ProgressDisplay::update(qint64 bytes, qint64 resumedBytes)
{
    if (!m_uploading)
        return;
    m_rate.add(m_clock.elapsed(), std::max<qint64>(0, bytes), resumedBytes);
    // The percent is truncated: 0.999 of the bytes gives 99.
    const int percent = int(fraction() * 100);
    if (m_style == Style::Lines) {
        if (resumedBytes > 0 && !m_resumeTold) {
            m_resumeTold = true;
            Console::err(prefix() + m_name +
                         QStringLiteral(": resuming, %1 already in the bucket")
                             .arg(formatBytes(double(resumedBytes))));
        }
        // A line at every quarter: enough for a log, few enough to read.
        if (percent / 25 > std::max(0, m_lastPercent) / 25 && percent < 100) {
            const double rate = m_rate.bytesPerSecond();
            const qint64 left = m_rate.secondsLeft(m_total);
            Console::err(
                prefix() + m_name +
                QStringLiteral(": %1% (%2 of %3)")
                    .arg(percent)
                    .arg(formatBytes(double(m_rate.bytes())), formatBytes(double(m_total))) +
                (rate > 0 ? QStringLiteral(" at %1/s").arg(formatBytes(rate)) : QString()) +
                (left >= 0 ? QStringLiteral(", %1 left").arg(formatDuration(left)) : QString()));
        }
        // The highest percent seen is kept, so a count that goes back prints no quarter twice;
        // from -1, 30 prints (1 > 0), 40 does not (1 = 1), 50 does, and 100 never does.
        m_lastPercent = std::max(m_lastPercent, percent);
        return;
    }
    // The bar is redrawn when the whole percent changes, or after 250 ms so the rate and ETA move
    // while it stays.
    if (m_style == Style::Bar &&
        (percent != m_lastPercent || m_clock.elapsed() - m_lastDrawMs >= kRedrawMs)) {
        m_lastPercent = percent;
        draw();
    }
}

void ProgressDisplay::draw()
{
    if (m_style != Style::Bar)
        return;
    m_lastDrawMs = m_clock.elapsed();
    const int columns = Console::terminalColumns() - 1; // the last column would wrap
    const double rate = m_rate.bytesPerSecond();
    const qint64 left = m_rate.secondsLeft(m_total);
    const double done = fraction();
    const QString tail = QStringLiteral(" %1%  %2/%3  %4/s  ETA %5")
                             .arg(int(done * 100), 3)
                             .arg(formatBytes(double(m_rate.bytes())), formatBytes(double(m_total)),
                                  rate > 0 ? formatBytes(rate) : QStringLiteral("--"),
                                  left >= 0 ? formatDuration(left) : QStringLiteral("--:--"));
    // The name gives way first, then the bar; the bar keeps at least 10 columns.
    const int fixed = Console::displayWidth(prefix()) + Console::displayWidth(tail) + 3;
    // The name gets at most 30 columns, what is left after the fixed part and 10 bar columns, but
    // never under 8; e.g. 79 columns and a fixed part of 43 leave min(30, 26) = 26.
    const QString name = Console::fitWidth(m_name, std::max(8, std::min(30, columns - fixed - 10)));
    // With that limit and a 3-column name the bar gets 79 - 43 - 3 = 33, inside 10 to 40; a line
    // still too long is cut by the final fitWidth.
    const int barWidth = std::clamp(columns - fixed - Console::displayWidth(name), 10, 40);
    // e.g. half done on a 33-column bar fills 16.
    const int filled = int(done * barWidth);
    const bool blocks = Console::utf8Terminal();
    const QString bar = QString(filled, blocks ? QChar(0x2588) : QLatin1Char('#')) +
                        QString(barWidth - filled, blocks ? QChar(0x2591) : QLatin1Char('-'));
    Console::errText(kClearLine + Console::fitWidth(
                                      prefix() + name + QStringLiteral(" ") + bar + tail, columns));
    m_drawn = true;
}

void ProgressDisplay::clear()
{
    // Only a drawn bar is erased, so a second clear, or a clear in another style, writes nothing.
    if (m_style == Style::Bar && m_drawn)
        Console::errText(kClearLine);
    m_drawn = false;
}
