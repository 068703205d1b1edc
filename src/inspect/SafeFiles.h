#pragma once

#include <QString>
#include <functional>
#include <optional>

// File operations on folders that hold outside content (extracted packages): they never follow
// a symbolic link out of the folder they were given.
namespace SafeFiles {

// Called with (error text, item path) for every item a removal cannot remove.
using RemovalErrorHandler = std::function<void(const QString &, const QString &)>;

// Removes path and everything below it. Symbolic links are removed, never followed. Goes on past
// items it cannot remove, reporting each; true when everything is gone.
bool removeTree(const QString &path, const RemovalErrorHandler &onError);

// Creates the folder path (its parents as needed) with access for its owner only, or closes an
// existing folder of this user's to group and others, then answers whether it is a real folder,
// not a link, owned by this user, closed to group and others.
bool makePrivateFolder(const QString &path);

// The regular file named name directly inside folder, links resolved, or none when name is not a
// plain file name or the file it leads to lies elsewhere.
std::optional<QString> fileInside(const QString &folder, const QString &name);

} // namespace SafeFiles
