#pragma once

#include "service/ChoiceModels.h"
#include "service/ServiceClient.h"
#include "upload/QiniuConfig.h"
#include "workflow/Preflight.h"

#include <QString>

// Everything one publish run works with, copied when it is armed: later changes of the choices
// or settings reach the next run, never a package in progress.
struct RunSettings
{
    StorageSettings storage; // with the run's upload token
    HostModel region;
    QiniuConfig upload; // the region's zone and the client's tuning
    HtmlModel pageTemplate;
    QString templateFolder;    // ":/templates/light-card" or a folder on disk
    QString destinationFolder; // page sets are written under it
    QString installServiceBaseUrl;
    QString installSignSuffix;
    // Android packages are published with their own label, versionName and icon.
    bool androidDetails = false;
    // The service is asked to remove old uploads when the run starts (unless it switched the
    // clean-up off).
    bool cleanUpFirst = false;
    // The pre-flight check of every package: the floors its findings compare with, and whether
    // an error finding stops the package before anything of it is built (strict).
    QString iosMinimumOsFloor = PreflightContext().iosMinimumOsFloor;
    int androidMinSdkFloor = PreflightContext().androidMinSdkFloor;
    bool strict = false;
    // The file through which the runs of this machine share the last stamp they took (see
    // StampLedger); empty: this run alone keeps track of its stamps.
    QString stampLedger;

    // Takes these storage settings, and the bucket's download address from them.
    void setStorage(const StorageSettings &settings);
};

// The pre-flight context of a run: its https address and install service, its floors, now.
PreflightContext preflightContextOf(const RunSettings &run);

// Where block uploads keep their checkpoints: "plumex/uploads" in the user's cache folder
// (XDG_CACHE_HOME), the same for the desktop app and the CLI, so either resumes what the other
// began.
QString uploadCheckpointFolder();
