// The region and template choices and the three remembered values.
#include "TestWorkflow.h"

#include "service/DeploymentSettings.h"
#include "service/TSVQiniuManager.h"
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
    // Another choice is in the shared state before the window loads: loading replaces it.
    TSVQiniuManager &manager = TSVQiniuManager::shareManager();
    manager.setHostModel({u"elsewhere"_qs, {}, {}, {}, {}});
    manager.setHtmlModel({u"other"_qs, u"Other.bundle"_qs});

    PublishController controller;
    QSignalSpy box(&controller, &PublishController::cleanUpBoxState);
    QSignalSpy hosts(&controller, &PublishController::hostChoices);
    QSignalSpy htmls(&controller, &PublishController::htmlChoices);
    controller.viewDidLoad();

    QCOMPARE(manager.hostModel()->name, u"华东"_qs);
    QCOMPARE(manager.htmlModel()->displayName, u"模板一"_qs);
    QCOMPARE(manager.htmlModel()->fileName, u"Resource1.bundle"_qs);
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
        PublishController first;
        first.viewDidLoad();
        first.hostSelectButtonAction(3);
        first.htmlSelectButtonAction(2);
        first.isDelectBtnAction(1);
        QCOMPARE(TSVQiniuManager::shareManager().hostModel()->name, u"北美"_qs);
        QCOMPARE(TSVQiniuManager::shareManager().htmlModel()->fileName, u"Resource3.bundle"_qs);
    }
    // Stored as display texts and an integer, under the three keys.
    QSettings settings = userSettings();
    QCOMPARE(settings.value(u"hostChangeUserDefault"_qs).toString(), u"北美"_qs);
    QCOMPARE(settings.value(u"htmlChangeUserDefault"_qs).toString(), u"模板三"_qs);
    QCOMPARE(settings.value(u"isDeleteCheckUserDefault"_qs).toInt(), 1);

    // A new start (a new controller) restores all three.
    TSVQiniuManager::shareManager().setHostModel(hostSelectArray().constFirst());
    PublishController second;
    QSignalSpy hosts(&second, &PublishController::hostChoices);
    QSignalSpy htmls(&second, &PublishController::htmlChoices);
    second.viewDidLoad();
    QCOMPARE(second.hostSelectIndex(), 3);
    QCOMPARE(hosts.last().at(1).toInt(), 3);
    QCOMPARE(TSVQiniuManager::shareManager().hostModel()->name, u"北美"_qs);
    QCOMPARE(second.htmlSelectIndex(), 2);
    QCOMPARE(htmls.last().at(1).toInt(), 2);
    QCOMPARE(TSVQiniuManager::shareManager().htmlModel()->displayName, u"模板三"_qs);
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
    PublishController controller;
    controller.viewDidLoad();
    QCOMPARE(controller.hostSelectIndex(), 0);
    QCOMPARE(TSVQiniuManager::shareManager().hostModel()->name, u"华东"_qs);
    QCOMPARE(TSVQiniuManager::shareManager().htmlModel()->displayName, u"模板一"_qs);
    // Not rewritten until the user picks.
    QCOMPARE(UserDefaults::hostChange(), std::optional<QString>(u"西北"_qs));
    QCOMPARE(UserDefaults::htmlChange(), std::optional<QString>(u"模板九"_qs));
}

void TestWorkflow::deploymentUploadHostReplacesRegionHosts()
{
    DeploymentSettings settings;
    settings.uploadHost = u"127.0.0.1:9100"_qs;
    settings.uploadBackupHost = u"localhost:9100"_qs;
    DeploymentSettings::setCurrent({settings, {}});
    PublishController local;
    local.configData();
    QCOMPARE(local.hostSelectArray().size(), 4);
    for (qsizetype i = 0; i < 4; ++i) {
        const HostModel &row = local.hostSelectArray().at(i);
        QCOMPARE(row.name, kRegions.at(i));
        QCOMPARE(row.host, u"127.0.0.1:9100"_qs);
        QCOMPARE(row.backupHost, u"localhost:9100"_qs);
    }

    // One host only: it serves as the backup too.
    settings.uploadBackupHost.clear();
    DeploymentSettings::setCurrent({settings, {}});
    local.configData();
    QCOMPARE(local.hostSelectArray().constLast().backupHost, u"127.0.0.1:9100"_qs);

    // No override: the storage service's own endpoints.
    settings.uploadHost.clear();
    DeploymentSettings::setCurrent({settings, {}});
    PublishController cloud;
    cloud.configData();
    QCOMPARE(cloud.hostSelectArray(), hostSelectArray());
    DeploymentSettings::setCurrent({std::nullopt, u"no settings"_qs});
    cloud.configData();
    QCOMPARE(cloud.hostSelectArray(), hostSelectArray());
}
