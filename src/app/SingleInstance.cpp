/*
 * Keeps one running copy per user through a local socket in a private folder. claim checks the
 * folder and takes a lock file beside the socket. It then either connects and hands this launch's
 * files over as one JSON line (handOver), or removes any leftover socket file and listens. On the
 * listening side, acceptConnections drops peers of another user and arms a timeout. readMessage
 * then waits for one full line, answers "ok", closes the connection and emits filesReceived from
 * the event loop. m_server is set only once listen succeeds, and that is what isListening reports.
 */
#include "app/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(lcInstance, "plumex.app.instance")

const QString kSocketName = QStringLiteral("plumex.socket");
const QString kLockName = QStringLiteral("plumex.lock");
// A peer that connects and says nothing is dropped after this long.
constexpr int kPeerTimeoutMs = 10000;
// How long claim waits for a lock held by a concurrent launch before giving up and running alone.
constexpr int kLockWaitMs = 10000;
// How long a connect to an existing socket may take before the socket counts as abandoned and is
// replaced.
constexpr int kConnectWaitMs = 2000;

// The user id of the peer at the other end of a connected local socket; -1 when unknown.
qint64 peerUid(qintptr descriptor)
{
    struct ucred credentials = {};
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the credentials the peer had when it connected. A failed call or a short
    // structure both give -1, which never equals a real user id, so acceptConnections drops such a
    // peer.
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials)
        return -1;
    return qint64(credentials.uid);
}

// The paths of one message, or nothing when it is not a JSON array of absolute paths.
std::optional<QStringList> parseMessage(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QStringList paths;
    const QJsonArray array = document.array();
    for (const QJsonValue &value : array) {
        const QString path = value.toString();
        // isString is checked as well as the text, because toString gives an empty string for a
        // non-string. For example ["/home/u/a.ipa"] gives one path, ["a.ipa"] or [1] gives
        // nothing, and [] gives an empty list, which is a valid message.
        if (!value.isString() || !path.startsWith(u'/') || path.contains(QChar(0)))
            return std::nullopt;
        paths.append(path);
    }
    return paths;
}

} // namespace

QString SingleInstance::defaultFolder()
{
    const QString named = qEnvironmentVariable(kFolderVariable);
    if (!named.isEmpty())
        return named;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return runtime;
    // The last fallback is per user: temporary folder /tmp and uid 1000 give /tmp/plumex-1000,
    // which checkFolder then makes.
    return QDir::tempPath() + QStringLiteral("/plumex-%1").arg(::getuid());
}

QString SingleInstance::checkFolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    // mkdir asks for 0700, which the umask can only narrow. EEXIST is accepted because the checks
    // below judge whatever is already there.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("cannot make %1: %2")
            .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    struct stat status = {};
    // lstat rather than stat, so a link is seen as a link instead of being followed to its target.
    if (::lstat(path.constData(), &status) != 0)
        return QStringLiteral("cannot look at %1: %2")
            .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("%1 is a link").arg(folder);
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("%1 is not a folder").arg(folder);
    if (status.st_uid != ::getuid())
        return QStringLiteral("%1 belongs to another user").arg(folder);
    // Any group or other bit fails. For example, mode 0750 gives "open to other users (mode 750)",
    // printed as three octal digits padded with zeros.
    if ((status.st_mode & 077) != 0)
        return QStringLiteral("%1 is open to other users (mode %2)")
            .arg(folder)
            .arg(status.st_mode & 0777, 3, 8, QLatin1Char('0'));
    return {};
}

SingleInstance::SingleInstance(const QString &folder, QObject *parent)
    : QObject(parent)
    , m_folder(folder)
{
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath() const
{
    return m_folder + u'/' + kSocketName;
}

bool SingleInstance::isListening() const
{
    return m_server && m_server->isListening();
}

SingleInstance::Claim SingleInstance::claim(const QStringList &files, int answerWaitMs)
{
    // A refused folder is not fatal: the caller gets Alone with the reason and runs without a
    // socket.
    if (const QString refused = checkFolder(m_folder); !refused.isEmpty())
        return {Role::Alone, refused};

    // Two launches at once must not both decide the socket is stale and take it: the look and
    // the take happen under a lock (one a crashed launch left behind is taken over).
    QLockFile lock(m_folder + u'/' + kLockName);
    // With a stale time of 0, the age of the lock alone never makes it stale. The lock is released
    // when the QLockFile goes out of scope on return, after the listen, so a launch waiting on it
    // then finds a live socket.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(kLockWaitMs))
        return {Role::Alone, QStringLiteral("%1 is held by another launch").arg(lock.fileName())};

    QLocalSocket socket;
    socket.connectToServer(socketPath());
    // A live server means a running copy: this launch only sends and never listens.
    if (socket.waitForConnected(kConnectWaitMs))
        return handOver(socket, files, answerWaitMs);

    // Nothing answers: a socket file left behind is removed, then this launch listens.
    QLocalServer::removeServer(socketPath());
    auto *server = new QLocalServer(this);
    // UserAccessOption limits the socket file to this user; the peer uid test in acceptConnections
    // is made as well.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // On failure the server is deleted and m_server stays null, so isListening keeps reporting
    // false.
    if (!server->listen(socketPath())) {
        const QString why =
            QStringLiteral("cannot listen on %1: %2").arg(socketPath(), server->errorString());
        delete server;
        return {Role::Alone, why};
    }
    m_server = server;
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    qCInfo(lcInstance).noquote() << "listening on" << socketPath();
    return {Role::Primary, {}};
}

SingleInstance::Claim SingleInstance::handOver(QLocalSocket &socket, const QStringList &files,
                                               int answerWaitMs)
{
    const QByteArray message =
        QJsonDocument(QJsonArray::fromStringList(files)).toJson(QJsonDocument::Compact) + '\n';
    if (message.size() > kMaxMessageBytes)
        return {Role::NoAnswer, QStringLiteral("too many files to hand to the running Plumex")};
    // One deadline covers both the write and the wait for the answer, so answerWaitMs bounds the
    // whole exchange.
    const QDeadlineTimer deadline(answerWaitMs);
    socket.write(message);
    while (socket.bytesToWrite() > 0 && !deadline.hasExpired()) {
        if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
            break;
    }
    // The answer is short: a few bytes are enough to tell it from anything else.
    QByteArray answer;
    // Reads at most 8 bytes in total and stops at the first newline; an "ok" line ends the loop
    // after 3 bytes. Buffered bytes are taken before waiting, and an expired deadline or a failed
    // wait ends the loop with what has come.
    while (!answer.contains('\n') && answer.size() < 8) {
        if (socket.bytesAvailable() == 0 &&
            (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime()))))
            break;
        answer += socket.read(8 - answer.size());
    }
    // Only those exact three bytes count; a partial, longer or different answer gives NoAnswer.
    if (answer == "ok\n")
        return {Role::HandedOver, {}};
    return {Role::NoAnswer,
            QStringLiteral("the running Plumex (%1) did not answer").arg(socketPath())};
}

void SingleInstance::acceptConnections()
{
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        // Each socket deletes itself once its peer goes away, including after it has been
        // answered.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        const qint64 uid = peerUid(socket->socketDescriptor());
        // An unknown uid (-1) fails this test as well.
        if (uid != qint64(::getuid())) {
            qCWarning(lcInstance) << "dropped a connection from user" << uid;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The timer's context is the socket, so the timer is dropped if the socket is destroyed
        // first.
        QTimer::singleShot(kPeerTimeoutMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
        // Bytes that came with the connection are there already.
        if (socket->bytesAvailable() > 0)
            readMessage(socket);
    }
}

void SingleInstance::readMessage(QLocalSocket *socket)
{
    // A socket already aborted by the timeout or an earlier call may still deliver readyRead;
    // nothing more is done for it.
    if (socket->state() != QLocalSocket::ConnectedState)
        return;
    if (!socket->canReadLine()) {
        // With no newline yet, the buffer may grow to kMaxMessageBytes (1,048,576 bytes) before
        // the sender is cut off; below that, this waits for more data.
        if (socket->bytesAvailable() >= kMaxMessageBytes) {
            qCInfo(lcInstance) << "dropped a launch's message of more than" << kMaxMessageBytes
                               << "bytes";
            socket->abort();
        }
        return;
    }
    // A line cut short by the size limit lacks its newline and is treated as malformed below; the
    // newline is stripped before parsing.
    const QByteArray line = socket->readLine(kMaxMessageBytes + 1);
    const std::optional<QStringList> files =
        line.endsWith('\n') ? parseMessage(line.chopped(1)) : std::nullopt;
    if (!files) {
        qCInfo(lcInstance) << "dropped a malformed message from a launch";
        socket->abort();
        return;
    }
    // The answer goes out before the files are acted on.
    socket->write("ok\n");
    socket->disconnectFromServer();
    qCInfo(lcInstance).noquote() << "another launch handed over" << files->size() << "files";
    const QStringList paths = *files;
    // paths is copied into the lambda because files is local; the signal fires on a later turn of
    // the event loop.
    QTimer::singleShot(0, this, [this, paths] { emit filesReceived(paths); });
}
