#pragma once

#include "SecretBox.h"
#include "ServerSettings.h"

#include <QSqlError>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>

// The storage settings one machine saved, as the client sends and receives them.
struct MachineConfig
{
    QString machine;
    QString accessKey;
    QString secretKey;
    QString bucket;
    QString baseUrl;
    QString httpsUrl;
    QString closeDelete = QStringLiteral("0"); // "1": clean-up switched off (set server-side)
};

struct StoreResult
{
    bool ok = false;
    // Why not: a database error by its code and a fixed text, never the driver's message (which
    // may quote a row); never a secret.
    QString error;
};

struct StoreLookup
{
    enum class Status
    {
        Found,
        NotFound,
        Failed
    };
    Status status = Status::Failed;
    MachineConfig config;
    QString error;
};

// Settings per machine identifier, in SQLite or PostgreSQL through QtSql. Safe to call from any
// number of threads at once: each thread works on its own connection, opened on first use and
// closed when the thread ends. Statements are prepared with bound values only.
//
// Transient failures are met inside: a lost connection (the database restarted, a backend was
// ended) is reopened and the work done again, and so is work ended by a serialization failure, a
// deadlock or a busy SQLite file, a few times with short pauses (about two seconds in all). A
// connection that failed once is never used again. A save is reported done only after its
// transaction committed.
class ConfigStore
{
public:
    // The schema version this program writes; migrate() brings older databases up to it.
    static constexpr int kSchemaVersion = 1;

    ConfigStore(DatabaseSettings settings, SecretBox secrets);
    ~ConfigStore();
    ConfigStore(const ConfigStore &) = delete;
    ConfigStore &operator=(const ConfigStore &) = delete;

    // Creates the tables or upgrades them, in one transaction that concurrent servers take in
    // turn. Refuses a database whose schema is newer than this program's.
    StoreResult migrate();

    StoreLookup find(const QString &machine) const;
    // Inserts or replaces the user's settings; the server-side clean-up switch is kept. A text
    // without a value (a null QString) is stored as the empty text.
    StoreResult save(const MachineConfig &config) const;
    // Whether the database answers: a trivial query on the calling thread's connection, reopened
    // once when it was lost. Fails with the fixed text "database unreachable". Quick: no pauses.
    StoreResult ping() const;

private:
    struct Session;
    // How often and how long work is tried.
    struct RetryPolicy
    {
        int attempts;
        int budgetMilliseconds;     // no pause reaches past this
        int firstPauseMilliseconds; // doubled after every try, up to a second
    };
    // Reads and saves: up to six tries with pauses of 0.1, 0.2, 0.4, 0.8 and 1 s between them,
    // none past 2.8 s; enough to ride out a quick database restart.
    static constexpr RetryPolicy kRetries{6, 2800, 100};
    // The health check: the connection at hand, then one fresh one.
    static constexpr RetryPolicy kPingRetries{2, 0, 0};
    // One try of some work on a session: none when it succeeded, else the error that ended it.
    using Work = std::function<std::optional<QSqlError>(Session &)>;

    // The calling thread's connection to this store's database, opened on first use; null, with
    // the failure described and whether trying again may help, when it cannot be opened.
    Session *session(QString *failure, bool *transient) const;
    bool isPostgres() const;
    // The database, for messages: the SQLite file, or PostgreSQL's name, host, port and user.
    QString target() const;
    // Runs work on the calling thread's session, again after a transient failure (see above).
    // Empty on success, else the last failure, described by code and fixed text.
    QString run(const Work &work, const RetryPolicy &policy, const char *what) const;

    // Each thread's sessions, one per store; closed when the thread ends.
    static thread_local std::map<const ConfigStore *, std::unique_ptr<Session>> t_sessions;

    DatabaseSettings m_settings;
    SecretBox m_secrets;
    QString m_namePrefix;
};
