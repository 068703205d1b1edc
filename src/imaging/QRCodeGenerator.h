#pragma once

#include <QImage>
#include <QString>
#include <QtGlobal>

#include <qrencode.h>

class QPainter;

// Draws QR codes as black modules on a transparent square, with a quiet zone of
// three modules on every side.
class QRCodeGenerator
{
public:
    // A size × size image (size truncated to whole pixels) of the code for the UTF-8 bytes of
    // text; a null image when the text is empty or cannot be encoded, or size is outside
    // 1..32768.
    static QImage qrImageForString(const QString &text, qreal size);

    // Fills the dark modules of the symbol as one path onto a canvas of the given size.
    static void drawQRCode(const QRcode *code, QPainter &painter, qreal size);
};
