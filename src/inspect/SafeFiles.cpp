/*
 * Carries out file operations on folders of outside content without leaving them through a
 * symbolic link. Paths pass between QString and std::filesystem through Qt's file name encoding,
 * so both sides name the same bytes. removeTree walks the tree with symlink_status, so a link is
 * removed as itself. makePrivateFolder creates or tightens a folder and then checks it again with
 * lstat or fstat. fileInside resolves both paths canonically and compares the target's parent with
 * the folder.
 */
#include "inspect/SafeFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path toPath(const QString &path)
{
    // encodeName gives the bytes the system uses for this name, so the std::filesystem path names
    // the same entry that QFile would.
    return fs::path(QFile::encodeName(path).toStdString());
}

QString fromPath(const fs::path &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

// Removes depth-first and answers whether this item and everything below it are gone; each failure
// goes to onError with the failing item's path, and the walk goes on with the rest.
bool removeItem(const fs::path &path, const SafeFiles::RemovalErrorHandler &onError)
{
    const auto report = [&](const std::error_code &ec) {
        if (onError)
            onError(QString::fromStdString(ec.message()), fromPath(path));
        return false;
    };
    std::error_code ec;
    // symlink_status describes the entry itself: a link to a directory reports symlink, not
    // directory, so the branch below never descends through a link.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found)
        return false; // nothing to remove, nothing to report
    if (ec)
        return report(ec);

    // Stays true only if the listing and every child removal succeed; the directory itself is
    // still tried afterwards.
    bool complete = true;
    if (status.type() == fs::file_type::directory) {
        // List first, remove afterwards: the listing is not disturbed by the removals.
        std::vector<fs::path> children;
        // increment(ec) keeps iteration errors out of exceptions; the loop stops at the first one,
        // and children listed before it are still removed.
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        if (ec) {
            report(ec);
            complete = false;
        }
        for (const fs::path &child : children)
            complete = removeItem(child, onError) && complete;
    }
    // remove answers false without an error when the entry is already gone, so only a set ec is
    // reported; a directory whose children could not all be removed fails here with its own
    // report.
    if (!fs::remove(path, ec) && ec)
        return report(ec);
    return complete;
}

} // namespace

namespace SafeFiles {

bool removeTree(const QString &path, const RemovalErrorHandler &onError)
{
    return removeItem(toPath(path), onError);
}

bool makePrivateFolder(const QString &path)
{
    const QFileInfo info(path);
    // The parents are made with default permissions; only the last component is created
    // owner-only.
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    const QByteArray native = QFile::encodeName(info.absoluteFilePath());
    ::mkdir(native.constData(), S_IRWXU); // may exist already: the check below decides

    struct stat st = {};
    // lstat does not follow a link, so a link at the path fails S_ISDIR and the answer is false.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // The user's own folder left open to others is closed; a link is never followed.
        const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        // fchmod and fstat act on the opened directory, so the mode change and the recheck concern
        // the same entry, whatever the path names later.
        const bool closed = ::fchmod(fd, S_IRWXU) == 0 && ::fstat(fd, &st) == 0;
        ::close(fd);
        if (!closed || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            return false;
    }
    return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::optional<QString> fileInside(const QString &folder, const QString &name)
{
    // Keeps the name to one component; any "..", even inside a name such as "a..b", is refused.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1String("..")))
        return std::nullopt;
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QFileInfo target(QFileInfo(folder + QLatin1Char('/') + name).canonicalFilePath());
    // canonicalFilePath is empty for a missing path, which refuses a missing folder; the parent
    // test refuses a link that leads elsewhere, even into a subfolder of folder.
    if (root.isEmpty() || !target.isFile() || target.absolutePath() != root)
        return std::nullopt;
    return target.absoluteFilePath();
}

} // namespace SafeFiles
