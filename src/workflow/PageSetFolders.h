#pragma once

#include <QString>

// Page-set folders are named "-plumex-" and a time stamp, directly inside the destination folder.
//
// Removes every folder directly inside destination named exactly "-plumex-" followed by ten
// digits (a page set's time stamp), with all it holds (a link to a folder: the link only); files
// and deeper folders are left alone, a removal that fails is skipped. Used after a stopped run and
// by the front ends at exit. Returns how many entries were removed.
int sweepPageSetFolders(const QString &destination);

// The folder page sets are written under: the user's Documents folder.
QString defaultPageSetDestination();
