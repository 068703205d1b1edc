#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

class SourceFile;

// What a checkpoint is bound to: the file being sent (its absolute path, size, modification time
// and a SHA-256 of its first and last 4 MiB block), the bucket named by the token's scope and the
// upload host. Never the token, never the object key: block contexts are not bound to a key, so a
// later upload of the same file under another key takes the blocks the bucket already holds.
struct UploadIdentity
{
    QString path;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    QByteArray edgeSha256; // hex
    QString bucket;
    QString host;

    bool operator==(const UploadIdentity &) const = default;

    // The identity of an open file; none when it cannot be read. Reads up to two blocks: not
    // on a thread that must stay responsive.
    static std::optional<UploadIdentity> of(const SourceFile &file, const QString &bucket,
                                            const QString &host);
};

// The bucket an upload token is for (its scope up to the first ":"); empty when the token's
// policy cannot be read. The token is not verified.
QString bucketOfUploadToken(const QString &token);

// One accepted block: its context and when the bucket forgets it (Unix seconds).
struct CheckpointBlock
{
    QString ctx;
    qint64 expiresAt = 0;
};

// The record of a block upload, kept so that sending the same file again skips the blocks the
// bucket already took. One file per (bucket, upload host, file path) in a private folder (0700,
// files 0600), named by a hash of those three. The first line names the identity; each accepted
// block appends a line as soon as its reply arrives, so a killed process loses at most the blocks
// whose replies were still travelling (a torn last line is ignored). An exclusive lock on the
// open file keeps a second process (or a second upload of this one) away: it gets none and
// uploads without one. The lock goes with the process.
class UploadCheckpoint
{
public:
    ~UploadCheckpoint();
    UploadCheckpoint(const UploadCheckpoint &) = delete;
    UploadCheckpoint &operator=(const UploadCheckpoint &) = delete;

    // The checkpoint of `identity` in `folder`, locked for this upload: its recorded blocks when
    // it was written for this same identity, else discarded and started afresh. Creates the
    // folder, and first removes other checkpoints there whose blocks have all expired by `now`.
    // None when the folder cannot be made private to this user, the file cannot be written, or
    // another upload holds it.
    static std::unique_ptr<UploadCheckpoint> open(const QString &folder,
                                                  const UploadIdentity &identity, qint64 now);

    // Removes the checkpoints in `folder` that no upload holds and whose blocks all expired by
    // `now` (or that hold no block at all). Returns how many went.
    static int sweep(const QString &folder, qint64 now);

    QString filePath() const { return m_path; }
    // The blocks recorded for this identity, by index; a later line for an index wins.
    const QMap<int, CheckpointBlock> &blocks() const { return m_blocks; }

    // Appends an accepted block. A failed write stops further records (the upload goes on).
    void record(int index, const CheckpointBlock &block);
    // Forgets every block: the file holds the identity alone again.
    void discard();
    // Deletes the file (the object exists); records nothing afterwards.
    void remove();

private:
    UploadCheckpoint(QString path, int fd, UploadIdentity identity);
    bool writeLine(const QByteArray &line);
    void load();

    QString m_path;
    int m_fd = -1;
    UploadIdentity m_identity;
    QMap<int, CheckpointBlock> m_blocks;
};
