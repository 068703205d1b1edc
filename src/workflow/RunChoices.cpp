/*
 * Holds what the next publish run will use. The constructor loads the region and template rows and
 * selects the remembered row of each. The user's picks go through chooseRegion and chooseTemplate,
 * which update the index, the selected row and the remembered value together. The CLI's picks go
 * through useRegion and useTemplate, which change only the selected row and remember nothing, so
 * regionIndex and templateIndex still name the pop-up's row. runSettings copies the state into a
 * RunSettings value and fills empty floors from the deployment's pre-flight context.
 */
#include "workflow/RunChoices.h"

#include "upload/QiniuConfig.h"
#include "workflow/ChoiceTables.h"
#include "workflow/PageSetFolders.h"
#include "workflow/RememberedChoices.h"
#include "workflow/StampLedger.h"

#include <QUrl>

namespace {

// The row whose title matches the remembered text; the walk goes on to the last match.
template <typename Row, typename Title>
int rememberedRow(const QList<Row> &rows, const std::optional<QString> &remembered, Title title)
{
    // Row 0 is the answer when nothing is remembered or no title matches. Because the loop does
    // not stop at the first match, rows titled "A", "B", "A" with "A" remembered give 2.
    int chosen = 0;
    if (!remembered)
        return chosen;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (title(rows.at(i)) == *remembered)
            chosen = int(i);
    }
    return chosen;
}

} // namespace

RunChoices::RunChoices(const DeploymentSettings &deployment)
    : m_deployment(deployment)
    , m_regions(hostSelectRows(deployment.uploadHost, deployment.uploadBackupHost))
    , m_templates(htmlSelectRows())
    , m_cleanUpTicked(RememberedChoices::cleanUpTicked())
    , m_androidDetails(RememberedChoices::androidDetails())
    , m_destinationFolder(defaultPageSetDestination())
{
    // The indexes are worked out before the selected rows are taken from them. With an empty row
    // list the index stays 0 and the optional stays empty, because of the isEmpty checks below.
    m_regionIndex = rememberedRow(m_regions, RememberedChoices::region(),
                                  [](const HostModel &row) { return row.name; });
    m_templateIndex = rememberedRow(m_templates, RememberedChoices::templateName(),
                                    [](const HtmlModel &row) { return row.displayName; });
    if (!m_regions.isEmpty())
        m_region = m_regions.at(m_regionIndex);
    if (!m_templates.isEmpty())
        m_template = m_templates.at(m_templateIndex);
}

void RunChoices::chooseRegion(int index)
{
    // An index of -1, or one past the list, leaves index, row and remembered value as they were.
    if (index < 0 || index >= m_regions.size())
        return;
    m_regionIndex = index;
    m_region = m_regions.at(index);
    // The row is remembered by its name rather than its index, so the constructor can still find
    // it if the rows come back in another order.
    RememberedChoices::setRegion(m_region->name);
}

void RunChoices::chooseTemplate(int index)
{
    if (index < 0 || index >= m_templates.size())
        return;
    m_templateIndex = index;
    m_template = m_templates.at(index);
    RememberedChoices::setTemplateName(m_template->displayName);
}

// Takes the first row with that name. m_regionIndex is left alone and nothing is remembered, so
// the choice lasts only for this process.
bool RunChoices::useRegion(const QString &name)
{
    for (const HostModel &row : std::as_const(m_regions)) {
        if (row.name == name) {
            m_region = row;
            return true;
        }
    }
    return false;
}

bool RunChoices::useTemplate(int number)
{
    // The number counts from 1, as on the command line: number 1 takes row 0, and 0 is refused.
    if (number < 1 || number > m_templates.size())
        return false;
    m_template = m_templates.at(number - 1);
    return true;
}

void RunChoices::setCleanUpTicked(bool ticked)
{
    m_cleanUpTicked = ticked;
    RememberedChoices::setCleanUpTicked(ticked);
}

void RunChoices::setAndroidDetails(bool on, bool remember)
{
    m_androidDetails = on;
    // With remember false, as for a choice made for this process only, the stored value keeps what
    // it held.
    if (remember)
        RememberedChoices::setAndroidDetails(on);
}

void RunChoices::setPreflightFloors(const QString &iosMinimumOs, std::optional<int> androidMinSdk)
{
    // Trimming turns a text of spaces into an empty one, which runSettings treats as "no floor
    // given" and replaces with the deployment's.
    m_iosFloor = iosMinimumOs.trimmed();
    m_androidFloor = androidMinSdk;
}

RunSettings RunChoices::runSettings(const StorageSettings &storage) const
{
    RunSettings run;
    // Without a selected region the run gets a default HostModel, and the upload zone is left as
    // QiniuConfig sets it.
    run.region = m_region.value_or(HostModel{});
    if (m_region)
        run.upload.zone = QiniuZone::fromHostModel(*m_region);
    // Shared by the app and the CLI: either resumes what the other began.
    run.upload.checkpointFolder = uploadCheckpointFolder();
    // Shared too: a run starts after the stamps the runs before it took.
    run.stampLedger = StampLedger::defaultPath();
    run.setStorage(storage);
    // When no template was selected, the first row of a freshly loaded template list is used.
    run.pageTemplate = m_template.value_or(htmlSelectRows().constFirst());
    run.templateFolder = templateResourceFolder(run.pageTemplate);
    run.destinationFolder = m_destinationFolder;
    run.installServiceBaseUrl = m_deployment.installServiceBaseUrl;
    run.installSignSuffix = m_deployment.installSignSuffix;
    run.androidDetails = m_androidDetails;
    run.cleanUpFirst = m_cleanUpTicked;
    const PreflightContext deployed = Preflight::contextFor(m_deployment, std::nullopt);
    // An empty iOS floor and an absent Android floor each fall back to the deployment's pre-flight
    // context, independently of each other.
    run.iosMinimumOsFloor = m_iosFloor.isEmpty() ? deployed.iosMinimumOsFloor : m_iosFloor;
    run.androidMinSdkFloor = m_androidFloor.value_or(deployed.androidMinSdkFloor);
    run.strict = m_strict;
    return run;
}
