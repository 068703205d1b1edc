#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <QString>
#include <functional>
#include <optional>

// Qiniu's content hash ("qetag", the object's "hash" and download ETag). Up to one 4 MiB
// block: URL-safe Base64 of 0x16 || SHA1(content). Longer: 0x96 || SHA1(SHA1(block 1) || ...).
class QiniuEtagHasher
{
public:
    static constexpr qsizetype kBlockSize = 4 * 1024 * 1024;

    QiniuEtagHasher();

    // Data in any chunk sizes, in order.
    void addData(QByteArrayView data);
    // The hash of everything added so far; call once, after the last addData.
    QString result();

private:
    void finishBlock();

    QCryptographicHash m_blockHash;
    qsizetype m_blockFill = 0;
    QByteArray m_blockDigests;
};

QString etagOfData(QByteArrayView data);
// Reads the file in pieces; none when it cannot be opened or read, or when `stopped` (asked
// before every piece) says the caller no longer waits for it.
std::optional<QString> etagOfFile(const QString &path,
                                  const std::function<bool()> &stopped = nullptr);
