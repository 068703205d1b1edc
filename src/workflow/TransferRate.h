#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// The rate of one upload over its last few seconds, and the time left at that rate; shared by
// the desktop app's progress bar and the CLI's progress display.
//
// Bytes a resumed upload found already in the bucket count as done (they shorten the time
// left) but never as rate: the sample that tells them is where the rate is measured from.
class TransferRate
{
public:
    // The rate is measured over this window, so a stall shows within seconds while the bursts
    // of block uploads even out.
    static constexpr qint64 kWindowMs = 5000;
    // Below this span of samples the rate is not told.
    static constexpr qint64 kMinimumSpanMs = 1000;

    void reset();
    // At elapsedMs on any clock of the caller's: bytes done so far, of which resumedBytes were
    // in the bucket before the upload began.
    void add(qint64 elapsedMs, qint64 bytes, qint64 resumedBytes = 0);
    // Bytes per second; 0 until there is enough to tell.
    double bytesPerSecond() const;
    // Whole seconds left for total bytes; -1 while the rate is unknown.
    qint64 secondsLeft(qint64 total) const;
    // Bytes done (resumed ones included), and of them the resumed ones.
    qint64 bytes() const { return m_bytes; }
    qint64 resumedBytes() const { return m_resumed; }

private:
    struct Sample
    {
        qint64 ms;
        qint64 sent; // sent by this upload: bytes done less the resumed ones
    };
    QList<Sample> m_samples; // the last few seconds' worth, and one before them
    qint64 m_bytes = 0;
    qint64 m_resumed = 0;
};

// "12.3 MiB", "640 KiB", "900 B".
QString formatBytes(double bytes);
// "0:07", "12:34", "1:02:03".
QString formatDuration(qint64 seconds);
