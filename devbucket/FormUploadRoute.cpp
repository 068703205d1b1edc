/*
 * Takes a multipart form upload in one streaming pass: Exchange::readForm drives two callbacks,
 * one collecting the recognised text fields into a map and one writing the first "file" part into
 * a staging file as its bytes arrive. A token field sent before the file is checked when the file
 * part starts, and a failing token or an over-limit size stops writing while the rest of the body
 * is still read and dropped. After parsing, the checks run in a fixed order (token present, token
 * valid, field sizes, file present, size, disk), each with its own error. Only then are key,
 * crc32, x: variables and x-qn-meta- metadata gathered and passed with the staging file to
 * storeObject.
 */
#include "FormUploadRoute.h"

#include "Exchange.h"
#include "ServiceContext.h"
#include "StagingFile.h"
#include "UploadSteps.h"

namespace {

// Applies to the bytes already appended to one field plus the incoming piece; a piece that would
// cross it is not appended and the request later fails with 400.
constexpr qsizetype kFieldLimit = 64 * 1024;    // one form field (tokens are a few hundred bytes)
// Counts every byte sent to any field, including pieces that were not appended and repeated
// fields, so 17 fields of 64 KiB (1,114,112 bytes) cross it.
constexpr qsizetype kFieldsLimit = 1024 * 1024; // all form fields together

} // namespace

FormUploadRoute::FormUploadRoute(ServiceContext &context)
    : m_context(context)
{
}

void FormUploadRoute::upload(Exchange &exchange)
{
    if (!exchange.isMultipartForm()) {
        exchange.replyError(400, QStringLiteral("multipart/form-data expected"));
        return;
    }
    // Chosen by partStart at each part header; it tells partData what to do with that part's
    // bytes.
    enum class Part
    {
        File,
        Field,
        Ignored
    };
    // A name sent twice keeps only its last part's value, because partStart clears the entry.
    QMap<QString, QByteArray> fields; // token, key, crc32, x:*, x-qn-meta-*
    QByteArray *field = nullptr;
    qsizetype fieldBytes = 0;
    bool fieldsTooLong = false;
    Part part = Part::Ignored;

    // Opened only when a file part starts and writing is allowed; the CRC32 and block digests it
    // keeps are read after parsing.
    StagingFile staging(m_context.store.stagingDir(), {.blocks = true, .crc32 = true});
    bool fileSeen = false;
    // Goes false for the rest of the file after a failing early token, an over-limit size or a
    // write error, and is never set true again.
    bool storing = false;
    bool diskFailed = false;
    qint64 fileSize = 0;
    QString fileName;
    QString fileType;
    // Set only when the token field came before the file part, and reused after parsing so the
    // token is not checked twice.
    std::optional<UploadAuth> earlyAuth; // when the token came before the file

    const auto partStart = [&](const FormPartHeader &header) {
        const QString name = QString::fromStdString(header.name);
        // Only the first "file" part is stored; a later one matches none of the branches and is
        // ignored.
        if (name == QLatin1StringView("file") && !fileSeen) {
            part = Part::File;
            fileSeen = true;
            fileName = QString::fromStdString(header.fileName);
            fileType = QString::fromStdString(header.contentType);
            // A token known to be bad spares the disk: the rest is read and dropped.
            if (fields.contains(QStringLiteral("token")))
                earlyAuth =
                    checkUploadToken(QString::fromUtf8(fields.value(QStringLiteral("token"))),
                                     m_context.config, m_context.store);
            // With no early token, writing goes ahead because the token can only be checked after
            // the whole body.
            storing = !earlyAuth || earlyAuth->ok;
            // Set only when opening was attempted and failed; it turns into 599 after parsing if
            // authorisation and size pass.
            diskFailed = storing && !staging.open();
            storing = storing && !diskFailed;
        } else if (name == QLatin1StringView("token") || name == QLatin1StringView("key") ||
                   name == QLatin1StringView("crc32") || name.startsWith(QLatin1StringView("x:")) ||
                   name.startsWith(QLatin1StringView("x-qn-meta-"))) {
            part = Part::Field;
            // operator[] creates the entry and clear() drops a value from an earlier part of the
            // same name.
            field = &fields[name];
            field->clear();
        } else {
            part = Part::Ignored;
        }
        return true;
    };
    const auto partData = [&](const char *data, size_t size) {
        const auto length = static_cast<qsizetype>(size);
        if (part == Part::File) {
            // Counts every byte of the file part, written or not, so the size check after parsing
            // sees the whole length.
            fileSize += length;
            if (storing && earlyAuth && exceedsLimit(*earlyAuth, fileSize))
                storing = false; // the answer is 413 whatever follows
            if (storing && !staging.sink().write(data, size)) {
                storing = false;
                diskFailed = true;
            }
        } else if (part == Part::Field) {
            fieldBytes += length;
            // Example: a field holding 65,000 bytes that receives a 600-byte piece reaches 65,600
            // > 65,536, so the piece is dropped and fieldsTooLong is set.
            if (field->size() + length > kFieldLimit || fieldBytes > kFieldsLimit)
                fieldsTooLong = true;
            else
                field->append(data, length);
        }
        // Neither callback returns false, so unwanted bytes are dropped rather than stopping the
        // parse.
        return true;
    };
    if (!exchange.readForm(partStart, partData)) {
        exchange.replyError(400, QStringLiteral("incomplete multipart body"));
        return;
    }

    // Authorisation is settled before field and file errors, so a request without a valid token
    // only ever gets 401 or the token's own status.
    const QString token = QString::fromUtf8(fields.value(QStringLiteral("token")));
    if (token.isEmpty()) {
        exchange.replyError(401, QStringLiteral("token not specified"));
        return;
    }
    const UploadAuth auth =
        earlyAuth ? *earlyAuth : checkUploadToken(token, m_context.config, m_context.store);
    if (!auth.ok) {
        exchange.replyError(auth.status, auth.error);
        return;
    }
    if (fieldsTooLong) {
        exchange.replyError(400, QStringLiteral("form field too long"));
        return;
    }
    if (!fileSeen) {
        exchange.replyError(400, QStringLiteral("file not specified"));
        return;
    }
    // Repeated here because with a late token nothing limited the size while streaming.
    if (exceedsLimit(auth, fileSize)) {
        exchange.replyError(413, kTooLarge);
        return;
    }
    // finish() is called only when no write has failed; a failure at either point answers 599.
    if (diskFailed || !staging.finish()) {
        exchange.replyError(599, kStoreFailed);
        return;
    }

    ObjectFields object;
    if (fields.contains(QStringLiteral("key")))
        object.key = QString::fromUtf8(fields.value(QStringLiteral("key")));
    object.fname = fileName;
    object.mimeType = fileType;
    if (fields.contains(QStringLiteral("crc32"))) {
        bool ok = false;
        const quint32 crc32 = fields.value(QStringLiteral("crc32")).trimmed().toUInt(&ok);
        // A value that does not parse as an unsigned decimal after trimming counts as a mismatch,
        // as does any value other than the CRC32 computed while writing; " 123\n" parses as 123.
        object.crc32Mismatch = !ok || crc32 != staging.sink().crc32();
    }
    // token, key and crc32 share the map but match neither prefix, so only the x: and x-qn-meta-
    // entries are copied here.
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        if (it.key().startsWith(QLatin1StringView("x:")))
            object.customVars.insert(it.key(), QString::fromUtf8(it.value()));
        else if (it.key().startsWith(QLatin1StringView("x-qn-meta-")))
            object.metadata.insert(it.key(), QString::fromUtf8(it.value()));
    }
    // The object is a single file entry: the staging path, the total size and the block digests
    // collected while writing.
    storeObject(exchange, m_context, auth, UploadKind::Form,
                {{staging.path(), fileSize, staging.sink().blocks().digests()}}, std::move(object));
}
