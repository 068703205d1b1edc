#include "imaging/Util.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QPainter>
#include <QTextOption>

#include <limits>

namespace {

// Optional white space and sign, then digits; saturates instead of overflowing.
qint64 leadingInteger(const QString &text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'-' || text.at(i) == u'+')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    qint64 value = 0;
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        const int digit = text.at(i).unicode() - u'0';
        if (value > (kMax - digit) / 10) {
            value = kMax;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

} // namespace

QString Util::getSystemTimeStamp()
{
    return QString::number(QDateTime::currentSecsSinceEpoch());
}

QString Util::getTimeDefault(const QString &stamp)
{
    return QDateTime::fromSecsSinceEpoch(leadingInteger(stamp))
        .toLocalTime()
        .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QImage Util::addText(const QString &text, const QImage &image)
{
    QImage result(image.size(), QImage::Format_ARGB32_Premultiplied);
    if (result.isNull())
        return {};
    result.setDevicePixelRatio(image.devicePixelRatio());
    result.fill(Qt::transparent);

    const QSizeF size = image.deviceIndependentSize();
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QPointF(0, 0), image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // One point of the image is one pixel at ratio 1, so 16 points means 16 pixels here,
    // whatever resolution the font database assumes for points.
    font.setPixelSize(16);
    painter.setFont(font);
    painter.setPen(Qt::white);

    const QRectF band(0, size.height() * 3 / 8 + 5, size.width(), size.height() / 4);
    QTextOption option(Qt::AlignHCenter | Qt::AlignTop);
    // Word boundaries first; a word wider than the band breaks where it must.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Drawing into a rectangle clips to it: lines past the band's height are cut off.
    painter.drawText(band, text, option);
    painter.end();
    return result;
}
