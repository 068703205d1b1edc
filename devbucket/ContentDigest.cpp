/*
 * Computes the hashes the development bucket needs for bodies that arrive in pieces. StreamDigest
 * owns an OpenSSL digest context through its Context and can report a digest without ending the
 * stream. BlockDigests feeds the stream into one StreamDigest per 4 MiB block and appends each
 * full block's SHA-1 to m_done. etagFromBlockDigests turns the joined block digests into the final
 * hash string.
 */
#include "ContentDigest.h"

#include "protocol/Base64Codec.h"

#include <QFile>

#include <algorithm>

#include <openssl/evp.h>

// Owns the OpenSSL context: it is allocated with the Context and freed in its destructor.
struct StreamDigest::Context
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {

constexpr int kSha1Size = 20;
constexpr qint64 kFileReadSize = 1024 * 1024;

const EVP_MD *digestType(StreamDigest::Algorithm algorithm)
{
    return algorithm == StreamDigest::Algorithm::Md5 ? EVP_md5() : EVP_sha1();
}

} // namespace

StreamDigest::StreamDigest(Algorithm algorithm)
    : m_context(std::make_unique<Context>())
{
    EVP_DigestInit_ex(m_context->ctx, digestType(algorithm), nullptr);
}

// The copy gets a context of its own with a copy of the other's state, so the two then hash
// independently.
StreamDigest::StreamDigest(const StreamDigest &other)
    : m_context(std::make_unique<Context>())
{
    EVP_MD_CTX_copy_ex(m_context->ctx, other.m_context->ctx);
}

// Reuses the context that already exists and overwrites its state; the check skips copying a
// context onto itself.
StreamDigest &StreamDigest::operator=(const StreamDigest &other)
{
    if (this != &other)
        EVP_MD_CTX_copy_ex(m_context->ctx, other.m_context->ctx);
    return *this;
}

// After a move the source holds no context, so only assignment to it or its destruction may
// follow.
StreamDigest::StreamDigest(StreamDigest &&) noexcept = default;
StreamDigest &StreamDigest::operator=(StreamDigest &&) noexcept = default;
StreamDigest::~StreamDigest() = default;

void StreamDigest::addData(const char *data, std::size_t size)
{
    EVP_DigestUpdate(m_context->ctx, data, size);
}

QByteArray StreamDigest::result() const
{
    // Finishes a copy of the context rather than the live one, so addData may still follow a call
    // to result.
    Context copy;
    EVP_MD_CTX_copy_ex(copy.ctx, m_context->ctx);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy.ctx, digest, &length);
    return QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length));
}

BlockDigests BlockDigests::finished(qint64 size, const QByteArray &digest)
{
    BlockDigests digests;
    digests.m_size = size;
    digests.m_done = digest;
    return digests;
}

void BlockDigests::addData(const char *data, std::size_t size)
{
    m_size += static_cast<qint64>(size);
    // Splits the input at block edges. For example, with 100 bytes left in the current block and
    // 300 bytes added, 100 bytes close that block and its digest is stored, and the other 200
    // start the next block.
    while (size > 0) {
        const auto take = static_cast<std::size_t>(
            std::min<qint64>(kBlockSize - m_blockFill, static_cast<qint64>(size)));
        m_block.addData(data, take);
        m_blockFill += static_cast<qint64>(take);
        data += take;
        size -= take;
        if (m_blockFill == kBlockSize) {
            m_done += m_block.result();
            // Each new block starts from a fresh SHA-1 context, the default algorithm.
            m_block = StreamDigest();
            m_blockFill = 0;
        }
    }
}

bool BlockDigests::addFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray buffer(kFileReadSize, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        const qint64 read = file.read(buffer.data(), std::min<qint64>(left, buffer.size()));
        // A read of zero or less means the file ended before `size` bytes or failed; any bytes
        // added before that stay in the digests.
        if (read <= 0)
            return false;
        addData(buffer.constData(), static_cast<std::size_t>(read));
        left -= read;
    }
    return true;
}

QByteArray BlockDigests::digests() const
{
    // Adds the open block's digest when it holds data. An empty stream adds the digest of no
    // bytes, and a stream that is an exact multiple of 4 MiB adds nothing more.
    if (m_blockFill > 0 || m_done.isEmpty())
        return m_done + m_block.result();
    return m_done;
}

QString etagFromBlockDigests(const QByteArray &digests)
{
    QByteArray hash;
    // At most 20 bytes means the stream had a single block.
    if (digests.size() <= kSha1Size) {
        hash = '\x16' + digests;
    } else {
        StreamDigest all;
        all.addData(digests.constData(), static_cast<std::size_t>(digests.size()));
        hash = '\x96' + all.result();
    }
    return Base64Codec::urlSafeStringFromData(hash, Base64Codec::Padding::Keep);
}
