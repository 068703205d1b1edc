/*
 * Checks that version strings are dot-separated digit runs and orders them part by part as whole
 * numbers of any length, without converting them to integers.
 */
#include "VersionOrder.h"

#include <QList>
#include <algorithm>

namespace {

bool isDigits(QStringView part)
{
    return !part.isEmpty() &&
           std::all_of(part.begin(), part.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Compares two runs of digits of any length as numbers.
int compareNumbers(QStringView a, QStringView b)
{
    // Leading zeros are dropped but one digit is kept, so "007" becomes "7" and "000" becomes "0";
    // a longer run is then the larger number, and equal lengths compare digit by digit.
    while (a.size() > 1 && a.front() == u'0')
        a = a.mid(1);
    while (b.size() > 1 && b.front() == u'0')
        b = b.mid(1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

} // namespace

bool isWellFormedVersion(QStringView version)
{
    const auto parts = version.split(u'.');
    return std::all_of(parts.begin(), parts.end(), isDigits);
}

bool isOlderVersion(QStringView client, QStringView latest)
{
    if (!isWellFormedVersion(latest))
        return false;
    if (!isWellFormedVersion(client))
        return true;

    const auto ours = client.split(u'.');
    const auto newest = latest.split(u'.');
    const QStringView zero = u"0";
    // Runs to the longer list and pads the shorter with "0": for "1.2" against "1.2.1", step 2
    // compares "0" with "1", so the client is older.
    for (qsizetype i = 0; i < std::max(ours.size(), newest.size()); ++i) {
        const int order = compareNumbers(i < ours.size() ? ours.at(i) : zero,
                                         i < newest.size() ? newest.at(i) : zero);
        if (order != 0)
            return order < 0;
    }
    return false;
}
