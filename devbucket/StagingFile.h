#pragma once

#include "ContentDigest.h"
#include "protocol/Digest.h"

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <QTemporaryFile>
#include <cstddef>

// The digests a sink computes while bytes pass through it.
struct DigestChoice
{
    bool blocks = false; // SHA-1 per 4 MiB block: the Qiniu hash
    bool crc32 = false;
    bool md5 = false;
};

// Writes a body to an open file through a large buffer (the HTTP layer hands over a few KiB at
// a time), hashing as it goes. Memory stays at the buffer size whatever the body size.
class ContentSink
{
public:
    ContentSink(QFileDevice &file, DigestChoice choice, BlockDigests blocks = {});

    bool write(const char *data, std::size_t size); // false when the disk refuses
    bool flush();

    qint64 size() const { return m_size; }
    quint32 crc32() const { return m_crc32.value(); }
    QString md5Hex() const;
    const BlockDigests &blocks() const { return m_blocks; }

private:
    QFileDevice &m_file;
    DigestChoice m_choice;
    BlockDigests m_blocks;
    StreamDigest m_md5{StreamDigest::Algorithm::Md5};
    Crc32 m_crc32;
    qint64 m_size = 0;
    QByteArray m_buffer;
};

// A temporary file in the store's staging folder (same file system as the objects, so the
// finished file is renamed into place). Removed when destroyed unless moved: a dropped
// connection never leaves a half object behind.
class StagingFile
{
public:
    StagingFile(const QString &stagingDir, DigestChoice choice);

    bool open();
    ContentSink &sink() { return m_sink; }
    bool finish(); // flushes and closes
    QString path() const { return m_file.fileName(); }
    // Renames the finished file to target, replacing what is there.
    bool moveTo(const QString &target);

private:
    QTemporaryFile m_file;
    ContentSink m_sink;
};
