// The region and template choices and the three remembered values.
#include "TestWorkflow.h"

#include "service/DeploymentSettings.h"
#include "service/ServiceClient.h"
#include "upload/Regions.h"
#include "workflow/PublishController.h"
#include "workflow/UserDefaults.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTest>

namespace {

QSettings userSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Plumex"),
                     QStringLiteral("plumex"));
}

const QStringList kRegions{u"华东"_qs, u"华北"_qs, u"华南"_qs, u"北美"_qs};
const QStringList kTemplates{u"模板一"_qs, u"模板二"_qs, u"模板三"_qs, u"模板四"_qs};

} // namespace

void TestWorkflow::firstStartHasDefaults()
{
    PublishController controller(*m_service);
    QSignalSpy box(&controller, &PublishController::cleanUpBoxState);
    QSignalSpy hosts(&controller, &PublishController::hostChoices);
    QSignalSpy htmls(&controller, &PublishController::htmlChoices);
    controller.viewDidLoad();

    QCOMPARE(controller.runSettingsNow().region.name, u"华东"_qs);
    QCOMPARE(controller.runSettingsNow().pageTemplate.displayName, u"模板一"_qs);
    QCOMPARE(controller.runSettingsNow().pageTemplate.fileName, u"light-card"_qs);
    QCOMPARE(controller.deleteCheckState(), 0);
    QCOMPARE(box.size(), 1);
    QCOMPARE(box.last().at(0).toInt(), 0);
    QCOMPARE(hosts.size(), 1);
    QCOMPARE(hosts.last().at(0).toStringList(), kRegions);
    QCOMPARE(hosts.last().at(1).toInt(), 0);
    QCOMPARE(htmls.last().at(0).toStringList(), kTemplates);
    QCOMPARE(htmls.last().at(1).toInt(), 0);
    QVERIFY(controller.localdataArray().isEmpty());
    QVERIFY(controller.successDataArray().isEmpty());
    // Loading writes nothing.
    QVERIFY(userSettings().allKeys().isEmpty());
}

void TestWorkflow::rememberedChoicesComeBack()
{
    {
        PublishController first(*m_service);
        first.viewDidLoad();
        first.hostSelectButtonAction(3);
        first.htmlSelectButtonAction(2);
        first.setCleanUpBoxState(1);
        QCOMPARE(first.runSettingsNow().region.name, u"北美"_qs);
        QCOMPARE(first.runSettingsNow().pageTemplate.fileName, u"brand-hero"_qs);
    }
    // Stored as display texts and an integer, under the three keys.
    QSettings settings = userSettings();
    QCOMPARE(settings.value(u"hostChangeUserDefault"_qs).toString(), u"北美"_qs);
    QCOMPARE(settings.value(u"htmlChangeUserDefault"_qs).toString(), u"模板三"_qs);
    QCOMPARE(settings.value(u"isDeleteCheckUserDefault"_qs).toInt(), 1);

    // A new start (a new controller) restores all three.
    PublishController second(*m_service);
    QSignalSpy hosts(&second, &PublishController::hostChoices);
    QSignalSpy htmls(&second, &PublishController::htmlChoices);
    second.viewDidLoad();
    QCOMPARE(second.hostSelectIndex(), 3);
    QCOMPARE(hosts.last().at(1).toInt(), 3);
    QCOMPARE(second.runSettingsNow().region.name, u"北美"_qs);
    QCOMPARE(second.htmlSelectIndex(), 2);
    QCOMPARE(htmls.last().at(1).toInt(), 2);
    QCOMPARE(second.runSettingsNow().pageTemplate.displayName, u"模板三"_qs);
    QCOMPARE(second.deleteCheckState(), 1);

    // A choice out of range changes nothing.
    second.hostSelectButtonAction(4);
    QCOMPARE(UserDefaults::hostChange(), std::optional<QString>(u"北美"_qs));
}

void TestWorkflow::unknownRememberedRegionIsKept()
{
    {
        QSettings settings = userSettings();
        settings.setValue(u"hostChangeUserDefault"_qs, u"西北"_qs);
        settings.setValue(u"htmlChangeUserDefault"_qs, u"模板九"_qs);
        settings.sync();
    }
    PublishController controller(*m_service);
    controller.viewDidLoad();
    QCOMPARE(controller.hostSelectIndex(), 0);
    QCOMPARE(controller.runSettingsNow().region.name, u"华东"_qs);
    QCOMPARE(controller.runSettingsNow().pageTemplate.displayName, u"模板一"_qs);
    // Not rewritten until the user picks.
    QCOMPARE(UserDefaults::hostChange(), std::optional<QString>(u"西北"_qs));
    QCOMPARE(UserDefaults::htmlChange(), std::optional<QString>(u"模板九"_qs));
}

void TestWorkflow::deploymentUploadHostReplacesRegionHosts()
{
    DeploymentSettings settings;
    settings.uploadHost = u"127.0.0.1:9100"_qs;
    settings.uploadBackupHost = u"localhost:9100"_qs;
    auto local = std::make_unique<PublishController>(
        *(m_service = std::make_unique<ServiceClient>(settings)));
    local->configData();
    QCOMPARE(local->hostSelectArray().size(), 4);
    for (qsizetype i = 0; i < 4; ++i) {
        const HostModel &row = local->hostSelectArray().at(i);
        QCOMPARE(row.name, kRegions.at(i));
        QCOMPARE(row.host, u"127.0.0.1:9100"_qs);
        QCOMPARE(row.backupHost, u"localhost:9100"_qs);
    }

    // One host only: it serves as the backup too.
    settings.uploadBackupHost.clear();
    local.reset();
    m_service = std::make_unique<ServiceClient>(settings);
    local = std::make_unique<PublishController>(*m_service);
    local->configData();
    QCOMPARE(local->hostSelectArray().constLast().backupHost, u"127.0.0.1:9100"_qs);
    local.reset();

    // No override: the storage service's own endpoints.
    settings.uploadHost.clear();
    m_service = std::make_unique<ServiceClient>(settings);
    PublishController cloud(*m_service);
    cloud.configData();
    QCOMPARE(cloud.hostSelectArray(), hostSelectArray());
}
