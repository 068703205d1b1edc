/*
 * Computes Qiniu's etag. Content is cut into blocks of kBlockSize bytes, and each block's SHA-1 is
 * appended to m_blockDigests. result tags a lone digest directly, or tags the SHA-1 of all the
 * digests joined. etagOfFile streams a file through the hasher in 1 MiB reads.
 */
#include "protocol/QiniuEtag.h"

#include "protocol/Base64Codec.h"

#include <QFile>

namespace {

constexpr char kSingleBlockTag = 0x16;
constexpr char kMultiBlockTag = static_cast<char>(0x96);
constexpr qsizetype kFileReadSize = 1024 * 1024;
constexpr qsizetype kSha1Size = 20;

} // namespace

QiniuEtagHasher::QiniuEtagHasher()
    : m_blockHash(QCryptographicHash::Sha1)
{
}

void QiniuEtagHasher::addData(QByteArrayView data)
{
    while (!data.isEmpty()) {
        // Takes no more than the current block still needs and closes the block the moment it is
        // full, so the chunk boundaries never change the result.
        const qsizetype take = std::min(data.size(), kBlockSize - m_blockFill);
        m_blockHash.addData(data.first(take));
        m_blockFill += take;
        data = data.sliced(take);
        if (m_blockFill == kBlockSize)
            finishBlock();
    }
}

QString QiniuEtagHasher::result()
{
    // Empty content still hashes one (empty) block.
    if (m_blockFill > 0 || m_blockDigests.isEmpty())
        finishBlock();
    QByteArray tagged;
    if (m_blockDigests.size() == kSha1Size)
        tagged = kSingleBlockTag + m_blockDigests;
    else
        tagged =
            kMultiBlockTag + QCryptographicHash::hash(m_blockDigests, QCryptographicHash::Sha1);
    return Base64Codec::urlSafeStringFromData(tagged, Base64Codec::Padding::Keep);
}

void QiniuEtagHasher::finishBlock()
{
    m_blockDigests += m_blockHash.result();
    m_blockHash.reset();
    m_blockFill = 0;
}

QString etagOfData(QByteArrayView data)
{
    QiniuEtagHasher hasher;
    hasher.addData(data);
    return hasher.result();
}

std::optional<QString> etagOfFile(const QString &path, const std::function<bool()> &stopped)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QiniuEtagHasher hasher;
    QByteArray buffer(kFileReadSize, Qt::Uninitialized);
    for (;;) {
        // Checked before each read, so a stop request ends the hash within one 1 MiB read.
        if (stopped && stopped())
            return std::nullopt;
        const qint64 read = file.read(buffer.data(), buffer.size());
        if (read < 0)
            return std::nullopt;
        if (read == 0)
            break;
        hasher.addData(QByteArrayView(buffer.constData(), read));
    }
    return hasher.result();
}
