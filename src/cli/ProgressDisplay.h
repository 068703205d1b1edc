#pragma once

#include "workflow/TransferRate.h"

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>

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
    // The package's upload has bytes of the package in the bucket, resumedBytes of them
    // already there when the upload began (a resumed upload: done, but not rate).
    void update(qint64 bytes, qint64 resumedBytes = 0);
    // Takes the bar off the terminal so that another line can be written.
    void clear();

    const TransferRate &rate() const { return m_rate; }
    qint64 totalBytes() const { return m_total; }

private:
    QString prefix() const;
    void draw();
    double fraction() const;

    Style m_style;
    int m_index = 0;
    int m_count = 0;
    QString m_name;
    qint64 m_total = 0;
    bool m_uploading = false;
    bool m_drawn = false;
    int m_lastPercent = -1;
    bool m_resumeTold = false;
    qint64 m_lastDrawMs = 0;
    QElapsedTimer m_clock;
    TransferRate m_rate;
};
