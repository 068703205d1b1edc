#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// A local file opened once for an upload and read by position, so that worker threads may read
// pieces of it while the upload goes on (each read stands alone: no shared file offset). What is
// read is the file that was opened, even when another file takes its name meanwhile. The
// descriptor closes with the last owner.
class SourceFile
{
public:
    ~SourceFile();
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;

    // The file opened for reading; none when it cannot be (error tells why).
    static std::shared_ptr<const SourceFile> open(const QString &path, QString *error = nullptr);

    // As given to open().
    const QString &path() const { return m_path; }
    // When it was opened.
    qint64 size() const { return m_size; }
    // For fstat and the like; never closed by the caller.
    int handle() const { return m_fd; }

    // Exactly length bytes from offset; none when a read fails or the file ends before them.
    std::optional<QByteArray> read(qint64 offset, qint64 length) const;
    // The same into a caller's buffer.
    bool readInto(char *buffer, qint64 offset, qint64 length) const;

private:
    SourceFile(QString path, int fd, qint64 size);

    QString m_path;
    int m_fd = -1;
    qint64 m_size = 0;
};
