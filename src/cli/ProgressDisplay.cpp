#include "cli/ProgressDisplay.h"

#include "cli/Console.h"

#include <algorithm>
#include <cmath>

namespace {

// The rate is measured over this window, so a stall shows within seconds.
constexpr qint64 kWindowMs = 3000;
// A terminal is redrawn at most this often unless the percentage changes.
constexpr qint64 kRedrawMs = 250;

const QString kClearLine = QStringLiteral("\r\x1b[2K");

} // namespace

void TransferRate::reset()
{
    m_samples.clear();
}

void TransferRate::add(qint64 elapsedMs, qint64 bytes)
{
    m_samples.append({elapsedMs, bytes});
    // Keep one sample older than the window, so the window is always spanned.
    while (m_samples.size() > 2 && elapsedMs - m_samples.at(1).ms >= kWindowMs)
        m_samples.removeFirst();
}

double TransferRate::bytesPerSecond() const
{
    if (m_samples.size() < 2)
        return 0;
    const Sample &first = m_samples.constFirst();
    const Sample &last = m_samples.constLast();
    const qint64 ms = last.ms - first.ms;
    if (ms < 200)
        return 0;
    return double(last.bytes - first.bytes) * 1000.0 / double(ms);
}

qint64 TransferRate::secondsLeft(qint64 total) const
{
    const double rate = bytesPerSecond();
    if (rate <= 0)
        return -1;
    return qint64(std::ceil(double(std::max<qint64>(0, total - bytes())) / rate));
}

QString formatBytes(double bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(qint64(bytes));
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KiB").arg(qint64(bytes / 1024));
    if (bytes < 1024.0 * 1024 * 1024)
        return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024), 0, 'f', 1);
    return QStringLiteral("%1 GiB").arg(bytes / (1024.0 * 1024 * 1024), 0, 'f', 2);
}

QString formatDuration(qint64 seconds)
{
    const qint64 hours = seconds / 3600;
    const qint64 minutes = seconds / 60 % 60;
    const QString tail =
        QStringLiteral("%1:%2").arg(minutes).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (hours == 0)
        return tail;
    return QStringLiteral("%1:%2").arg(hours).arg(tail.rightJustified(5, QLatin1Char('0')));
}

ProgressDisplay::ProgressDisplay(Style style)
    : m_style(style)
{
    m_clock.start();
}

QString ProgressDisplay::prefix() const
{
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
        draw(0);
}

void ProgressDisplay::update(double fraction)
{
    if (!m_uploading)
        return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    m_rate.add(m_clock.elapsed(), qint64(fraction * double(m_total)));
    const int percent = int(fraction * 100);
    if (m_style == Style::Lines) {
        // A line at every quarter: enough for a log, few enough to read.
        if (percent / 25 > std::max(0, m_lastPercent) / 25 && percent < 100) {
            const double rate = m_rate.bytesPerSecond();
            Console::err(
                prefix() + m_name + QStringLiteral(": %1%").arg(percent) +
                (rate > 0 ? QStringLiteral(" at %1/s").arg(formatBytes(rate)) : QString()));
        }
        m_lastPercent = std::max(m_lastPercent, percent);
        return;
    }
    if (m_style == Style::Bar &&
        (percent != m_lastPercent || m_clock.elapsed() - m_lastDrawMs >= kRedrawMs)) {
        m_lastPercent = percent;
        draw(fraction);
    }
}

void ProgressDisplay::draw(double fraction)
{
    if (m_style != Style::Bar)
        return;
    m_lastDrawMs = m_clock.elapsed();
    const int columns = Console::terminalColumns() - 1; // the last column would wrap
    const double rate = m_rate.bytesPerSecond();
    const qint64 left = m_rate.secondsLeft(m_total);
    const QString tail = QStringLiteral(" %1%  %2/s  ETA %3")
                             .arg(int(fraction * 100), 3)
                             .arg(rate > 0 ? formatBytes(rate) : QStringLiteral("--"),
                                  left >= 0 ? formatDuration(left) : QStringLiteral("--:--"));
    // The name gives way first, then the bar; the bar keeps at least 10 columns.
    const int fixed = Console::displayWidth(prefix()) + Console::displayWidth(tail) + 3;
    const QString name = Console::fitWidth(m_name, std::max(8, std::min(30, columns - fixed - 10)));
    const int barWidth = std::clamp(columns - fixed - Console::displayWidth(name), 10, 40);
    const int filled = int(fraction * barWidth);
    const bool blocks = Console::utf8Terminal();
    const QString bar = QString(filled, blocks ? QChar(0x2588) : QLatin1Char('#')) +
                        QString(barWidth - filled, blocks ? QChar(0x2591) : QLatin1Char('-'));
    Console::errText(kClearLine + Console::fitWidth(
                                      prefix() + name + QStringLiteral(" ") + bar + tail, columns));
    m_drawn = true;
}

void ProgressDisplay::clear()
{
    if (m_style == Style::Bar && m_drawn)
        Console::errText(kClearLine);
    m_drawn = false;
}
