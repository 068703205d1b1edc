#pragma once

#include <QImage>
#include <QString>

// Time-stamp and date texts, and the caption drawn over the default icon.
class Util
{
public:
    // Whole seconds since 1970-01-01 00:00:00 UTC, in decimal.
    static QString getSystemTimeStamp();

    // The leading decimal integer of stamp (none reads as 0) as seconds since the epoch,
    // shown as "yyyy-MM-dd HH:mm" in the local time zone.
    static QString getTimeDefault(const QString &stamp);

    // A copy of image with text drawn in white, centred, wrapped and clipped to the band of
    // height H/4 whose centre lies 5 points below the image's centre. Needs a QGuiApplication.
    static QImage addText(const QString &text, const QImage &image);
};
