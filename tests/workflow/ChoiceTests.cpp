// The region and template choices and the three remembered values.
#include "TestWorkflow.h"

#include "service/DeploymentSettings.h"
#include "service/ServiceClient.h"
#include "upload/Regions.h"
#include "workflow/RememberedChoices.h"
#include "workflow/RunChoices.h"

#include <QSettings>
#include <QTest>

namespace {

// Opens the per-user native store under the same organisation and application names that
// RunChoices and RememberedChoices use, so a test can read back or seed the remembered values
// without going through the code under test.
QSettings userSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Plumex"),
                     QStringLiteral("plumex"));
}

// The region display names in the order RunChoices lists them: index 0 is the first-start default
// and index 3 is the last, so 4 is the first index out of range.
const QStringList kRegions{u"华东"_qs, u"华北"_qs, u"华南"_qs, u"北美"_qs};
// The template display names in list order; index 2 is the row whose file name
// rememberedChoicesComeBack expects to be "brand-hero".
const QStringList kTemplates{u"模板一"_qs, u"模板二"_qs, u"模板三"_qs, u"模板四"_qs};

// Projects the region rows to their names so the whole list compares against kRegions in one
// QCOMPARE, order included.
QStringList regionNames(const RunChoices &choices)
{
    QStringList names;
    for (const HostModel &row : choices.regions())
        names.append(row.name);
    return names;
}

// Uses displayName rather than fileName because the remembered template is stored and matched by
// its display text.
QStringList templateNames(const RunChoices &choices)
{
    QStringList names;
    for (const HtmlModel &row : choices.templates())
        names.append(row.displayName);
    return names;
}

} // namespace

void TestWorkflow::firstStartHasDefaults()
{
    // With nothing stored, both indexes fall back to 0 and the clean-up box starts unticked.
    const RunChoices choices(m_service->deployment());

    QCOMPARE(choices.runSettings().region.name, u"华东"_qs);
    QCOMPARE(choices.runSettings().pageTemplate.displayName, u"模板一"_qs);
    QCOMPARE(choices.runSettings().pageTemplate.fileName, u"light-card"_qs);
    QVERIFY(!choices.cleanUpTicked());
    QVERIFY(!choices.runSettings().cleanUpFirst);
    QCOMPARE(regionNames(choices), kRegions);
    QCOMPARE(choices.regionIndex(), 0);
    QCOMPARE(templateNames(choices), kTemplates);
    QCOMPARE(choices.templateIndex(), 0);
    // Loading writes nothing.
    QVERIFY(userSettings().allKeys().isEmpty());
}

void TestWorkflow::rememberedChoicesComeBack()
{
    {
        // This RunChoices lives in its own scope and is gone before the second one is made, so
        // anything the second one restores can only have come from storage.
        RunChoices first(m_service->deployment());
        first.chooseRegion(3);
        first.chooseTemplate(2);
        first.setCleanUpTicked(true);
        QCOMPARE(first.runSettings().region.name, u"北美"_qs);
        QCOMPARE(first.runSettings().pageTemplate.fileName, u"brand-hero"_qs);
    }
    // Stored as display texts and an integer, under the three keys.
    QSettings settings = userSettings();
    QCOMPARE(settings.value(u"hostChangeUserDefault"_qs).toString(), u"北美"_qs);
    QCOMPARE(settings.value(u"htmlChangeUserDefault"_qs).toString(), u"模板三"_qs);
    // The tick is stored as an integer, so it is read back with toInt and a ticked box gives 1.
    QCOMPARE(settings.value(u"isDeleteCheckUserDefault"_qs).toInt(), 1);

    // A new start (new choices) restores all three.
    RunChoices second(m_service->deployment());
    QCOMPARE(second.regionIndex(), 3);
    QCOMPARE(second.runSettings().region.name, u"北美"_qs);
    QCOMPARE(second.templateIndex(), 2);
    QCOMPARE(second.runSettings().pageTemplate.displayName, u"模板三"_qs);
    QVERIFY(second.cleanUpTicked());
    QVERIFY(second.runSettings().cleanUpFirst);

    // A choice out of range changes nothing.
    second.chooseRegion(4);
    // Index 4 is one past the last of the four regions, so the stored region is still the one
    // chosen by the first RunChoices.
    QCOMPARE(RememberedChoices::region(), std::optional<QString>(u"北美"_qs));
}

void TestWorkflow::unknownRememberedRegionIsKept()
{
    {
        QSettings settings = userSettings();
        // Both seeded names are in neither list, so loading must fall back to index 0 while
        // leaving the stored text alone.
        settings.setValue(u"hostChangeUserDefault"_qs, u"西北"_qs);
        settings.setValue(u"htmlChangeUserDefault"_qs, u"模板九"_qs);
        // sync flushes the writes before the settings object goes out of scope and the RunChoices
        // below reads them.
        settings.sync();
    }
    const RunChoices choices(m_service->deployment());
    QCOMPARE(choices.regionIndex(), 0);
    QCOMPARE(choices.runSettings().region.name, u"华东"_qs);
    QCOMPARE(choices.runSettings().pageTemplate.displayName, u"模板一"_qs);
    // Not rewritten until the user picks.
    QCOMPARE(RememberedChoices::region(), std::optional<QString>(u"西北"_qs));
    QCOMPARE(RememberedChoices::templateName(), std::optional<QString>(u"模板九"_qs));
}

void TestWorkflow::deploymentUploadHostReplacesRegionHosts()
{
    DeploymentSettings settings;
    // With an upload host set, every region row keeps its own name but carries this host and
    // backup host in place of its own.
    settings.uploadHost = u"127.0.0.1:9100"_qs;
    settings.uploadBackupHost = u"localhost:9100"_qs;
    const RunChoices local(settings);
    QCOMPARE(local.regions().size(), 4);
    for (qsizetype i = 0; i < 4; ++i) {
        const HostModel &row = local.regions().at(i);
        QCOMPARE(row.name, kRegions.at(i));
        QCOMPARE(row.host, u"127.0.0.1:9100"_qs);
        QCOMPARE(row.backupHost, u"localhost:9100"_qs);
    }

    // One host only: it serves as the backup too.
    settings.uploadBackupHost.clear();
    // With the backup host cleared, the primary host fills both fields of each row; the last row
    // is checked as the sample.
    QCOMPARE(RunChoices(settings).regions().constLast().backupHost, u"127.0.0.1:9100"_qs);

    // No override: the storage service's own endpoints.
    settings.uploadHost.clear();
    // With both overrides cleared, the rows are exactly the table that hostSelectArray returns.
    QCOMPARE(RunChoices(settings).regions(), hostSelectArray());
}
