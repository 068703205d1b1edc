#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// Records read from the service's replies. Members are matched by name, every member is optional
// (a missing one leaves the field empty), a JSON number is taken as its decimal text, and
// members a record does not name are ignored.

struct ConfigModel
{
    QString machine;
    QString qiniu_access_key;
    QString qiniu_secret_key;
    QString qiniu_bucket_name;
    QString qiniu_base_url;
    QString qiniu_https_url;
    QString is_close_delete;
    QString qiniuUpToken;

    // None when a member holds a value that is neither text nor number.
    static std::optional<ConfigModel> fromJson(const QJsonObject &object);
};

struct StatusModel
{
    QString message;
    ConfigModel config;

    static std::optional<StatusModel> fromJson(const QJsonObject &object);
};

struct SoftModel
{
    QString contactMessage;
    QString status;
    QString softNewVersion;    // JSON member "newVersion"
    QString softNewVersionMsg; // JSON member "newVersionMsg"
    QString softNewVersionUrl; // JSON member "newVersionUrl"

    static std::optional<SoftModel> fromJson(const QJsonObject &object);
};
