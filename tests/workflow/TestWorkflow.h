#pragma once

#include "service/ServiceClient.h"

#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class ServiceClient;

// The workflow objects on their own: no service, no bucket. The program runs with HOME and the
// configuration folder in a temporary folder (main.cpp), so the remembered choices it writes are
// never the user's own. The slots live in the *Tests.cpp file of their topic.
class TestWorkflow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    // QueueAndRunTests.cpp
    void intakeFiltersByExactExtension_data();
    void intakeFiltersByExactExtension();
    void rowTagsFollowTheRows();
    void copyActionsPutExactTexts();
    void progressShowsWholePercentAndTwoDecimals_data();
    void progressShowsWholePercentAndTwoDecimals();
    void startWithEmptyQueueOnlyWarns();
    void failedSettingsFetchLeavesRunUnarmed();
    void tickOnEmptyQueueEndsRun();
    void pressWhileSpinnerTurnsIsIgnored();
    void failedInspectionReleasesRun();
    void missingBundleIdPublishesNothing();
    void failedUploadWaitsForStopWhichSweeps();
    void typedEventsDoNotDependOnTexts();
    void sweepRemovesOnlyPageSetFolders();
    void cleanUpBoxFollowsServiceSwitch_data();
    void cleanUpBoxFollowsServiceSwitch();

    // ChoiceTests.cpp
    void firstStartHasDefaults();
    void rememberedChoicesComeBack();
    void unknownRememberedRegionIsKept();
    void deploymentUploadHostReplacesRegionHosts();

    // PageSetTests.cpp
    void pageSetLayout_data();
    void pageSetLayout();
    void valuesAreEscapedWhereTheyLand();
    void installServiceAddressDecodesToRawValues_data();
    void installServiceAddressDecodesToRawValues();
    void androidProductName_data();
    void androidProductName();
    void iconChoice_data();
    void iconChoice();
    void embeddedTemplatesFillEveryPlaceholder_data();
    void embeddedTemplatesFillEveryPlaceholder();
    void embeddedTemplatesHoldTheSharedFiles();
    void refusedPageSetsWriteNothing();
    void unfinishedPageSetsLeaveNothing_data();
    void unfinishedPageSetsLeaveNothing();
    void packageIsLinkedNotCopied();
    void deviceRestrictionFollowsTheProfile_data();
    void deviceRestrictionFollowsTheProfile();
    void udidHashNormalisesLikeThePage_data();
    void udidHashNormalisesLikeThePage();
    void deviceSectionFollowsTheRestriction_data();
    void deviceSectionFollowsTheRestriction();
    void deviceNoteOnEveryTemplate_data();
    void deviceNoteOnEveryTemplate();

    // TransferRateTests.cpp
    void transferRateCountsResumedBytesAsDoneNotRate_data();
    void transferRateCountsResumedBytesAsDoneNotRate();
    void runHandsUploadsCheckpointsAndDownloadBase_data();
    void runHandsUploadsCheckpointsAndDownloadBase();
    void stampLedgerStartsAfterTheLastStampTaken_data();
    void stampLedgerStartsAfterTheLastStampTaken();

    // DiagnosticLogTests.cpp
    void diagnosticLogRoutesByCategoryAndMode_data();
    void diagnosticLogRoutesByCategoryAndMode();
    void diagnosticLogLinesOfThreadsStayWhole();

private:
    // A fresh folder inside the test's temporary root.
    QString newFolder();
    // A page template of the test's own: every placeholder in a known slot, the real manifest,
    // two assets and a sub-folder of index_files that must not be copied.
    QString makeTemplate();

    std::unique_ptr<QTemporaryDir> m_root;
    // The service every controller of a test talks to (nothing listens at its address), and
    // the storage settings the front end would have fetched at start.
    std::unique_ptr<ServiceClient> m_service;
    StorageSettings m_storage;
    int m_folders = 0;
};
