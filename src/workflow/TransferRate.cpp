#include "workflow/TransferRate.h"

#include <algorithm>
#include <cmath>

void TransferRate::reset()
{
    m_samples.clear();
    m_bytes = 0;
    m_resumed = 0;
}

void TransferRate::add(qint64 elapsedMs, qint64 bytes, qint64 resumedBytes)
{
    const qint64 sent = bytes - resumedBytes;
    // A resume told before anything new was sent: the rate is measured from here, not from
    // the time it took to find out. (Told along with new bytes, the window goes on: only those
    // count.) A count or clock that went back starts the window again as well.
    const bool resumedNow = resumedBytes != m_resumed && sent == 0;
    if (resumedNow || (!m_samples.isEmpty() &&
                       (sent < m_samples.constLast().sent || elapsedMs < m_samples.constLast().ms)))
        m_samples.clear();
    m_bytes = bytes;
    m_resumed = resumedBytes;
    m_samples.append({elapsedMs, sent});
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
    if (ms < kMinimumSpanMs)
        return 0;
    return double(last.sent - first.sent) * 1000.0 / double(ms);
}

qint64 TransferRate::secondsLeft(qint64 total) const
{
    const double rate = bytesPerSecond();
    if (rate <= 0)
        return -1;
    return qint64(std::ceil(double(std::max<qint64>(0, total - m_bytes)) / rate));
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
