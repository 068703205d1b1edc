/*
 * Builds identifiers one digit at a time from the global generator; a digit count of zero or less
 * gives an empty string.
 */
#include "RandomIds.h"

#include <QRandomGenerator>

QString randomHex(int digits)
{
    QString text;
    for (int i = 0; i < digits; ++i)
        text += QStringLiteral("0123456789ABCDEF").at(QRandomGenerator::global()->bounded(16));
    return text;
}

QString randomMachine()
{
    return randomHex(32);
}
