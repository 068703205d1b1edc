#pragma once

#include "service/ChoiceModels.h"
#include "service/DeploymentSettings.h"
#include "service/ServiceClient.h"
#include "workflow/RunSettings.h"

#include <QList>
#include <QString>

#include <optional>

// What the next publish run will work with, as the user chose it: the upload region and the page
// template (rows in pop-up order, the remembered row selected), the clean-up box, whether Android
// packages show their own details, the pre-flight check's strictness and floors, and where page
// sets are written. The region, template, clean-up box and Android choice are remembered
// (RememberedChoices) when the user picks them; the CLI's choices (useRegion, useTemplate, …)
// are for this process only. runSettings() copies it all into the value a run takes.
class RunChoices
{
public:
    // Loads the rows and selects the remembered ones: row 0, then the remembered row when its
    // name matches exactly. A remembered value that matches no row is kept as it is.
    explicit RunChoices(const DeploymentSettings &deployment);

    const QList<HostModel> &regions() const { return m_regions; }
    const QList<HtmlModel> &templates() const { return m_templates; }
    int regionIndex() const { return m_regionIndex; }
    int templateIndex() const { return m_templateIndex; }

    // The user picks a row (remembered); an index out of range changes nothing.
    void chooseRegion(int index);
    void chooseTemplate(int index);
    // This process's region or template, not remembered (the CLI's --region and --template).
    // False when no row has that name or number.
    bool useRegion(const QString &name);
    bool useTemplate(int number);

    // The clean-up box: ask the service to remove old uploads when a run starts (remembered).
    bool cleanUpTicked() const { return m_cleanUpTicked; }
    void setCleanUpTicked(bool ticked);
    // Publishing Android packages with their own label, version and icon.
    bool androidDetails() const { return m_androidDetails; }
    void setAndroidDetails(bool on, bool remember = true);
    // Strict: a package with an error finding fails and nothing of it is built or uploaded. The
    // floors replace the deployment's; an empty text or none goes back to the deployment's, else
    // the check's own defaults.
    void setStrict(bool strict) { m_strict = strict; }
    void setPreflightFloors(const QString &iosMinimumOs, std::optional<int> androidMinSdk);

    // The page sets go under the user's Documents folder unless told otherwise.
    QString destinationFolder() const { return m_destinationFolder; }
    void setDestinationFolder(const QString &folder) { m_destinationFolder = folder; }

    // The values a run started now takes, with these storage settings (a run replaces them
    // with the ones it fetches).
    RunSettings runSettings(const StorageSettings &storage = {}) const;

private:
    DeploymentSettings m_deployment;
    QList<HostModel> m_regions;
    QList<HtmlModel> m_templates;
    int m_regionIndex = 0;
    int m_templateIndex = 0;
    std::optional<HostModel> m_region;
    std::optional<HtmlModel> m_template;
    bool m_cleanUpTicked = false;
    bool m_androidDetails = false;
    bool m_strict = false;
    QString m_iosFloor;
    std::optional<int> m_androidFloor;
    QString m_destinationFolder;
};
