#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <optional>

// Seals account secret keys for storage: AES-256-GCM under the server's key, a fresh random
// 12-byte nonce per seal, written as Base64 of nonce + tag + cipher text. The context (the
// machine identifier) is authenticated with the text, so a sealed value cannot be moved to
// another machine's row.
class SecretBox
{
public:
    static constexpr int kKeyBytes = 32;
    static constexpr int kNonceBytes = 12;
    static constexpr int kTagBytes = 16;

    // None unless the key is exactly 32 bytes.
    static std::optional<SecretBox> fromKey(const QByteArray &key);

    std::optional<QString> seal(QByteArrayView plain, QByteArrayView context) const;
    // None when the text is not ours, was changed, or belongs to another context.
    std::optional<QByteArray> open(QStringView sealed, QByteArrayView context) const;

private:
    explicit SecretBox(QByteArray key)
        : m_key(std::move(key))
    {
    }

    QByteArray m_key;
};
