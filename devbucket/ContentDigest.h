#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <memory>

// Incremental digests for bodies that arrive in pieces. OpenSSL does the hashing: it is several
// times faster than a portable loop, and a 2 GB upload is hashed once or twice on its way in.

// SHA-1 or MD5 whose value can be read at any point without ending the stream.
class StreamDigest
{
public:
    enum class Algorithm
    {
        Sha1,
        Md5
    };

    explicit StreamDigest(Algorithm algorithm = Algorithm::Sha1);
    StreamDigest(const StreamDigest &other);
    StreamDigest &operator=(const StreamDigest &other);
    StreamDigest(StreamDigest &&) noexcept;
    StreamDigest &operator=(StreamDigest &&) noexcept;
    ~StreamDigest();

    void addData(const char *data, std::size_t size);
    // Digest of everything added so far; more data may follow.
    QByteArray result() const;

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// The SHA-1 of every 4 MiB block of a stream: what Qiniu's content hash is made of.
class BlockDigests
{
public:
    static constexpr qint64 kBlockSize = 4 * 1024 * 1024;

    // The digests of a stream of at most one block that was hashed before (digest is its
    // SHA-1); nothing more may be added to it.
    static BlockDigests finished(qint64 size, const QByteArray &digest);

    void addData(const char *data, std::size_t size);
    // Adds the first `size` bytes of the file at path; false when it cannot be read that far.
    bool addFile(const QString &path, qint64 size);
    qint64 size() const { return m_size; }
    // 20 bytes per block, the last one possibly short; one empty block for an empty stream.
    QByteArray digests() const;

private:
    StreamDigest m_block;
    qint64 m_blockFill = 0;
    qint64 m_size = 0;
    QByteArray m_done;
};

// Qiniu's hash ("etag") from the block digests: 0x16 || SHA1(block) for a single block,
// 0x96 || SHA1(all digests) for more.
QString etagFromBlockDigests(const QByteArray &digests);
