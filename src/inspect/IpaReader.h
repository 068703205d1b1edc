#pragma once

#include "inspect/PackageReader.h"

#include <QString>

#include <atomic>

// The iOS road of package inspection: an .ipa read into its identity straight from the archive.
// Its central directory is read once (zip64 accepted); then, from that one opening, the main
// app's Info.plist, at most one icon file and its embedded.mobileprovision, each by name and up
// to a cap, deflated data inflated no further than the size the directory gives. Nothing is
// written to disk and no other program runs.
//
// The main app is the first entry directly inside Payload, in archive order, whose extension,
// lower-cased, is "app" and which is a folder in the archive. Symbolic-link members are never
// read: an Info.plist or icon that is a link counts as unreadable, a profile that is one as a
// profile problem. An archive that cannot be read, has no Payload folder, or names a member with
// an absolute path fails as unzip would ("Unzip failed"); so does an Info.plist whose bytes are
// damaged. A missing or unreadable profile never fails the read.
namespace IpaReader {

// Icon files larger than this are not read (no real icon comes near it).
constexpr qint64 maxIconBytes = 16 * 1024 * 1024;

// Reads the package at path. stopped is looked at before each member is read: once it is set,
// the read ends early with a failure nobody is waiting for.
PackageReadResult read(const QString &path, const std::atomic<bool> &stopped);

} // namespace IpaReader
