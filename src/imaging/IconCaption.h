#pragma once

#include <QImage>
#include <QString>

// The caption drawn over the default icon.
namespace IconCaption {

// A copy of image with text drawn in white, centred, wrapped and clipped to the band of height
// H/4 whose centre lies 5 points below the image's centre. Needs a QGuiApplication.
QImage draw(const QString &text, const QImage &image);

} // namespace IconCaption
