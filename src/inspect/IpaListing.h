#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// The members of an .ipa as the system's unzip lists them (`unzip -Z -s -T`, which reads only the
// archive's central directory), and the look-ups package inspection makes in them. Member names
// are kept exactly as listed; nothing here touches the disk.
class IpaListing
{
public:
    struct Member
    {
        qint64 size = 0;     // uncompressed size; the largest when a name is listed twice
        bool link = false;   // a symbolic link (any of the entries of that name)
        bool folder = false; // a folder entry (its name ends in "/")
    };

    // unzip's arguments that list the archive at archivePath (an absolute path).
    static QStringList listArguments(const QString &archivePath);
    // unzip's arguments that extract the one member named member into folder, quietly,
    // overwriting what is there.
    static QStringList extractArguments(const QString &archivePath, const QString &member,
                                        const QString &folder);
    // unzip reads member arguments as wildcard patterns: the pattern matching only name.
    static QString literalPattern(const QString &name);

    // Reads the tool's listing; lines that are not member lines (header, totals) are skipped.
    static IpaListing parse(const QByteArray &output);

    qsizetype size() const { return m_order.size(); }
    // Some member lies under the top-level folder "Payload".
    bool hasPayload() const;
    // Some member name is absolute: unzip refuses such an archive with a warning.
    bool hasAbsoluteName() const;
    // The main app: the first entry directly inside Payload, in archive order, whose extension,
    // lower-cased, is "app" and which is a folder in the archive ("Demo.app"). A member that is
    // only a file or a link of that name is no app folder.
    std::optional<QString> mainApp() const;
    // The member named name that is not a folder entry.
    std::optional<Member> file(const QString &name) const;
    // name is a folder in the archive: listed as "name/" or holding members.
    bool isFolder(const QString &name) const;

private:
    QStringList m_order; // names in archive order, each once
    QHash<QString, Member> m_members;
};
