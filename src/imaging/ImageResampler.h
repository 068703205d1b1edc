#pragma once

#include <QByteArray>
#include <QImage>
#include <QtGlobal>

// PNG bytes of image stretched (aspect ratio not kept) onto a transparent bitmap of
// trunc(width) × trunc(height) pixels; alpha is copied, not blended. Empty when a side is
// below one pixel or above 32768.
QByteArray resampledPng(const QImage &image, qreal width, qreal height);
