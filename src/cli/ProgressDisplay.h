#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QtGlobal>

// The transfer rate over the last few seconds, and the time left at that rate.
class TransferRate
{
public:
    void reset();
    void add(qint64 elapsedMs, qint64 bytes);
    // Bytes per second; 0 until there is enough to tell.
    double bytesPerSecond() const;
    // Whole seconds left for total bytes; -1 while the rate is unknown.
    qint64 secondsLeft(qint64 total) const;
    qint64 bytes() const { return m_samples.isEmpty() ? 0 : m_samples.constLast().bytes; }

private:
    struct Sample
    {
        qint64 ms;
        qint64 bytes;
    };
    QList<Sample> m_samples; // the last few seconds' worth
};

// "12.3 MiB", "640 KiB", "900 B".
QString formatBytes(double bytes);
// "0:07", "12:34", "1:02:03".
QString formatDuration(qint64 seconds);

// How a publish run shows its progress on standard error: a bar redrawn in place on a terminal,
// a few plain lines otherwise (logs of CI jobs), nothing when events go out as JSON.
class ProgressDisplay
{
public:
    enum class Style
    {
        Bar,
        Lines,
        Silent,
    };

    explicit ProgressDisplay(Style style);

    // One package is taken: its place in the run, its file name and size.
    void beginPackage(int index, int count, const QString &fileName, qint64 bytes);
    // Its page set is built and the upload begins; name is the app's name.
    void beginUpload(const QString &name);
    // The package's upload has reached fraction (0..1).
    void update(double fraction);
    // Takes the bar off the terminal so that another line can be written.
    void clear();

    const TransferRate &rate() const { return m_rate; }
    qint64 totalBytes() const { return m_total; }

private:
    QString prefix() const;
    void draw(double fraction);

    Style m_style;
    int m_index = 0;
    int m_count = 0;
    QString m_name;
    qint64 m_total = 0;
    bool m_uploading = false;
    bool m_drawn = false;
    int m_lastPercent = -1;
    qint64 m_lastDrawMs = 0;
    QElapsedTimer m_clock;
    TransferRate m_rate;
};
