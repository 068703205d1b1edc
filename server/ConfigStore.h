#pragma once

#include "SecretBox.h"
#include "ServerSettings.h"

#include <QString>
#include <map>
#include <memory>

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
    QString error; // never holds a secret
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
    // Inserts or replaces the user's settings; the server-side clean-up switch is kept.
    StoreResult save(const MachineConfig &config) const;

private:
    struct Session;
    // The calling thread's connection to this store's database, opened on first use.
    Session *session() const;

    // Each thread's sessions, one per store; closed when the thread ends.
    static thread_local std::map<const ConfigStore *, std::unique_ptr<Session>> t_sessions;

    DatabaseSettings m_settings;
    SecretBox m_secrets;
    QString m_namePrefix;
};
