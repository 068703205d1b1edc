#include "workflow/QueueEntry.h"

namespace {

// The last "."-separated piece of text (the whole text when it holds no ".").
QString lastDotPiece(const QString &text)
{
    return text.section(QLatin1Char('.'), -1);
}

} // namespace

QString QueueEntry::kind() const
{
    return lastDotPiece(fileName);
}

IntakeResult intakeDroppedPaths(const QStringList &paths)
{
    IntakeResult result;
    for (const QString &path : paths) {
        const QString extension = lastDotPiece(path);
        if (extension == QLatin1String("ipa") || extension == QLatin1String("apk"))
            result.entries.append({path.section(QLatin1Char('/'), -1), path});
        else
            result.refused.append(path);
    }
    return result;
}
