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

// Reads single members of a zip archive (an .apk, an .ipa) without extracting it: the central
// directory once, then each member on demand, stored or deflated, up to a size cap, its CRC-32
// checked. Every offset is checked against the file; split archives and encrypted members are
// refused with a reason, and so are zip64 archives unless the opening accepts them.
class ZipMembers
{
public:
    // Whether an archive in the zip64 format (more than 65,535 entries, or sizes or offsets past
    // 4 GiB) is read: .ipa files of large games are; the Android road refuses them.
    enum class Zip64
    {
        Refused,
        Accepted,
    };

    // A central directory larger than this is not read.
    static constexpr qint64 maxDirectoryBytes = 64 * 1024 * 1024;

    // What reading one member gave: its bytes, or why not.
    struct Read
    {
        std::optional<QByteArray> bytes;
        QString error;
    };

    // What the central directory says of a member.
    struct Entry
    {
        quint64 size = 0;  // once inflated
        bool link = false; // a symbolic link: the member's bytes are its target's name
    };

    // Opens the archive at path, or held in bytes.
    static ZipMembers openFile(const QString &path, Zip64 zip64 = Zip64::Refused);
    static ZipMembers openData(const QByteArray &bytes, Zip64 zip64 = Zip64::Refused);

    // How many archives were opened, and how many member reads asked for, in this process (for
    // diagnostics and tests).
    static quint64 openings();
    static quint64 memberReads();

    ZipMembers(ZipMembers &&) noexcept;
    ZipMembers &operator=(ZipMembers &&) noexcept;
    ~ZipMembers();

    bool isOpen() const { return m_open; }
    // Why the archive could not be opened.
    QString error() const { return m_error; }
    // Things noticed while opening that did not stop it (duplicate names, skipped entries).
    QStringList notes() const { return m_notes; }
    // Every entry the end record counts was read: the central directory is not damaged.
    bool isComplete() const { return m_complete; }

    bool contains(const QString &name) const;
    qsizetype count() const { return qsizetype(m_members.size()); }
    // Member names in the order of the central directory (the first of each name), as UTF-8.
    QList<QByteArray> names() const;
    // The member named name (the first of that name); a link when any entry of that name is one.
    std::optional<Entry> entry(const QString &name) const;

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
        quint64 compressedSize = 0;
        quint64 size = 0;
        quint64 localOffset = 0;
        bool link = false;
    };
    // Where the central directory lies, as the end records say.
    struct Directory
    {
        quint64 entries = 0;
        quint64 size = 0;
        quint64 offset = 0;
        qint64 limit = 0; // the directory ends at or before this offset
    };

    ZipMembers() = default;
    void load(Zip64 zip64);
    std::optional<Directory> findDirectory(Zip64 zip64);
    void readDirectory(const Directory &where, Zip64 zip64);
    std::optional<QByteArray> readAt(quint64 offset, quint64 length) const;

    std::unique_ptr<QIODevice> m_device;
    qint64 m_fileSize = 0;
    qint64 m_directoryOffset = 0;
    bool m_open = false;
    bool m_complete = false;
    bool m_zip64 = false; // zip64 accepted
    QString m_error;
    QStringList m_notes;
    std::vector<Member> m_members;
    QHash<QByteArray, qsizetype> m_byName;
};
