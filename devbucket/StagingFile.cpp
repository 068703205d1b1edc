/*
 * Implements the buffered, hashing write path and the temporary staging file built on it.
 * ContentSink feeds each write to the chosen digests and collects the bytes in a 1 MiB buffer. The
 * buffer is written to the file when it fills or on flush. StagingFile owns a QTemporaryFile and
 * its sink; finish must run before the file is used, and moveTo renames it and turns off its
 * removal.
 */
#include "StagingFile.h"

#include <cstdio>

namespace {

constexpr qsizetype kWriteBuffer = 1024 * 1024;

} // namespace

ContentSink::ContentSink(QFileDevice &file, DigestChoice choice, BlockDigests blocks)
    : m_file(file)
    , m_choice(choice)
    , m_blocks(std::move(blocks))
{
    m_buffer.reserve(kWriteBuffer);
}

bool ContentSink::write(const char *data, std::size_t size)
{
    if (m_choice.blocks)
        m_blocks.addData(data, size);
    if (m_choice.crc32)
        m_crc32.addData(QByteArrayView(data, static_cast<qsizetype>(size)));
    if (m_choice.md5)
        m_md5.addData(data, size);
    m_size += static_cast<qint64>(size);

    m_buffer.append(data, static_cast<qsizetype>(size));
    // Size and digests count the bytes at once, but the disk sees them only when the buffer
    // reaches 1 MiB or on flush.
    return m_buffer.size() < kWriteBuffer || flush();
}

bool ContentSink::flush()
{
    const bool written = m_buffer.isEmpty() || m_file.write(m_buffer) == m_buffer.size();
    // The buffer is emptied even when the write failed, so those bytes are lost.
    m_buffer.resize(0);
    return written && m_file.flush();
}

QString ContentSink::md5Hex() const
{
    return QString::fromLatin1(m_md5.result().toHex());
}

StagingFile::StagingFile(const QString &stagingDir, DigestChoice choice)
    : m_file(stagingDir + QStringLiteral("/upload-XXXXXX.part"))
    , m_sink(m_file, choice)
{
}

bool StagingFile::open()
{
    return m_file.open();
}

bool StagingFile::finish()
{
    const bool flushed = m_sink.flush();
    m_file.close();
    return flushed && m_file.error() == QFileDevice::NoError;
}

bool StagingFile::moveTo(const QString &target)
{
    if (std::rename(QFile::encodeName(m_file.fileName()).constData(),
                    QFile::encodeName(target).constData()) != 0)
        return false;
    // Auto-removal is turned off only after the rename succeeds, so a failed move still deletes
    // the temporary file.
    m_file.setAutoRemove(false);
    return true;
}
