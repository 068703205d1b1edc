/*
 * Finds one field in form-encoded text by splitting on "&", then on the first "=", and decoding
 * both the name and the value before comparing. The first field whose decoded name equals name
 * exactly wins, and a field with no "=" gives an empty value, not none.
 */
#include "FormFields.h"

namespace {

QByteArray decoded(QByteArrayView text, PlusSign plus)
{
    QByteArray bytes = text.toByteArray();
    // The "+" turns into a space before percent decoding, so an escaped "%2B" still ends up as a
    // plus.
    if (plus == PlusSign::IsSpace)
        bytes.replace('+', ' ');
    return QByteArray::fromPercentEncoding(bytes);
}

} // namespace

std::optional<QByteArray> formField(QByteArrayView text, QByteArrayView name, PlusSign plus)
{
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf('&', start);
        if (end < 0)
            end = text.size();
        const QByteArrayView field = text.sliced(start, end - start);
        const qsizetype equals = field.indexOf('=');
        const QByteArrayView fieldName = equals < 0 ? field : field.first(equals);
        if (decoded(fieldName, plus) == name.toByteArray())
            return decoded(equals < 0 ? QByteArrayView() : field.sliced(equals + 1), plus);
        start = end + 1;
    }
    return std::nullopt;
}
