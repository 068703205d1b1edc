#pragma once

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

// Reads single members of a zip archive (an .apk) without extracting it: the central directory
// once, then each member on demand, stored or deflated, up to a size cap, its CRC-32 checked.
// Every offset is checked against the file; zip64 archives, split archives and encrypted members
// are refused with a reason.
class ZipMembers
{
public:
    // What reading one member gave: its bytes, or why not.
    struct Read
    {
        std::optional<QByteArray> bytes;
        QString error;
    };

    // Opens the archive at path, or held in bytes.
    static ZipMembers openFile(const QString &path);
    static ZipMembers openData(const QByteArray &bytes);

    ZipMembers(ZipMembers &&) noexcept;
    ZipMembers &operator=(ZipMembers &&) noexcept;
    ~ZipMembers();

    bool isOpen() const { return m_open; }
    // Why the archive could not be opened.
    QString error() const { return m_error; }
    // Things noticed while opening that did not stop it (duplicate names, skipped entries).
    QStringList notes() const { return m_notes; }

    bool contains(const QString &name) const;
    qsizetype count() const { return qsizetype(m_members.size()); }
    // Member names in the order of the central directory (the first of each name), as UTF-8.
    QList<QByteArray> names() const;

    // The APK signing block: the entries ("APK Sig Block 42") that end just before the central
    // directory, each an id and a value.
    struct SigningBlock
    {
        QList<quint32> ids; // in order; of a damaged block, those read before the damage
        QString problem;    // why the block could not be read to its end; empty when it was
    };
    // The block's entry ids; none when the archive has no signing block.
    std::optional<SigningBlock> signingBlock() const;
    // The member named name (the first of that name), at most cap bytes once inflated.
    Read read(const QString &name, qint64 cap) const;

private:
    struct Member
    {
        QByteArray name;
        quint16 flags = 0;
        quint16 method = 0;
        quint32 crc = 0;
        quint32 compressedSize = 0;
        quint32 size = 0;
        quint32 localOffset = 0;
    };

    ZipMembers() = default;
    void load();
    std::optional<QByteArray> readAt(qint64 offset, qint64 length) const;

    std::unique_ptr<QIODevice> m_device;
    qint64 m_fileSize = 0;
    qint64 m_directoryOffset = 0;
    bool m_open = false;
    QString m_error;
    QStringList m_notes;
    std::vector<Member> m_members;
    QHash<QByteArray, qsizetype> m_byName;
};
