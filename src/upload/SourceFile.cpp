/*
 * Wraps one read-only POSIX descriptor whose size is taken once, at open. open() is the only way
 * to build one and returns it as a shared_ptr. read() and readInto() fetch exact byte ranges with
 * pread and retry after signals and short reads.
 */
#include "upload/SourceFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

SourceFile::SourceFile(QString path, int fd, qint64 size)
    : m_path(std::move(path))
    , m_fd(fd)
    , m_size(size)
{
}

SourceFile::~SourceFile()
{
    ::close(m_fd);
}

std::shared_ptr<const SourceFile> SourceFile::open(const QString &path, QString *error)
{
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return std::shared_ptr<const SourceFile>();
    };
    if (path.isEmpty())
        return fail(QStringLiteral("No file name specified"));
    int fd = -1;
    // Retried while a signal interrupts the call; O_CLOEXEC keeps the descriptor out of child
    // processes.
    do
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail(QString::fromLocal8Bit(::strerror(errno)));
    struct stat info
    {
    };
    // A directory opens read-only without error, so it is refused here with the EISDIR text and
    // its descriptor is closed.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        const QString reason = S_ISDIR(info.st_mode) ? QString::fromLocal8Bit(::strerror(EISDIR))
                                                     : QString::fromLocal8Bit(::strerror(errno));
        ::close(fd);
        return fail(reason);
    }
    return std::shared_ptr<const SourceFile>(new SourceFile(path, fd, qint64(info.st_size)));
}

std::optional<QByteArray> SourceFile::read(qint64 offset, qint64 length) const
{
    if (length < 0)
        return std::nullopt;
    QByteArray bytes(qsizetype(length), Qt::Uninitialized);
    if (!readInto(bytes.data(), offset, length))
        return std::nullopt;
    return bytes;
}

bool SourceFile::readInto(char *buffer, qint64 offset, qint64 length) const
{
    qint64 done = 0;
    while (done < length) {
        const ssize_t got =
            ::pread(m_fd, buffer + done, size_t(length - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        // A zero return means the file ended before length bytes: a 10-byte file read at offset 8
        // for 4 bytes fails after 2.
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}
