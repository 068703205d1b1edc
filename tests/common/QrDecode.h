#pragma once

#include <QByteArray>
#include <QImage>

// Decodes a QR code picture with zbarimg (zbar-tools), after putting it on white as a phone
// camera sees it: the symbol's bytes as they are, with no guess at their character set. Empty
// when nothing was decoded.
QByteArray zbarDecode(const QImage &code);
