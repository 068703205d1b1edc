#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

// One running Plumex per user. The first launch listens on a local socket of the user's own; a
// later launch hands its files to it over that socket and ends, and the running one brings its
// window forward and takes the files as if they had been dropped.
//
// The socket lives in a folder only the user may enter: PLUMEX_INSTANCE_FOLDER when set, else
// $XDG_RUNTIME_DIR, else a folder "plumex-<uid>" under the temporary folder, made with mode 0700.
// A folder that is a link, belongs to someone else or is open to others is refused. The socket
// itself is the user's only, and a peer of another user is dropped on connecting.
//
// The message is one line: a JSON array of absolute paths (at most kMaxMessageBytes, newline
// included); the answer is "ok" and a newline. Anything else ends the connection unanswered.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype kMaxMessageBytes = 1024 * 1024;
    static constexpr const char *kFolderVariable = "PLUMEX_INSTANCE_FOLDER";

    enum class Role
    {
        Primary,    // this launch listens: it is the running Plumex
        HandedOver, // a running Plumex took the files; this launch ends
        Alone,      // no socket could be used (error says why): run without one
        NoAnswer    // a running Plumex did not answer (error says why)
    };
    struct Claim
    {
        Role role;
        QString error;
    };

    // The folder the socket goes in, by the rule above (not yet checked).
    static QString defaultFolder();
    // Empty when the folder may hold the socket (made first, with mode 0700, when missing);
    // else why not.
    static QString checkFolder(const QString &folder);

    explicit SingleInstance(const QString &folder = defaultFolder(), QObject *parent = nullptr);
    ~SingleInstance() override;

    QString socketPath() const;
    bool isListening() const;

    // Hands the files to the running Plumex, or becomes it. A socket that nothing answers on
    // (left by a Plumex that crashed) is removed and taken over.
    Claim claim(const QStringList &files, int answerWaitMs = 10000);

signals:
    // Another launch's files (possibly none), delivered from the event loop after that launch
    // was answered, so it never waits on this one's alerts.
    void filesReceived(const QStringList &files);

private:
    Claim handOver(QLocalSocket &socket, const QStringList &files, int answerWaitMs);
    void acceptConnections();
    void readMessage(QLocalSocket *socket);

    QString m_folder;
    QLocalServer *m_server = nullptr;
};
