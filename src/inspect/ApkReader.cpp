/*
 * Reads an Android package's details and icon. readArchive opens the zip, lists the v1 signature
 * files and the signing block's ids, and reads the manifest and resource table within their caps.
 * ApkParts::read parses both and hands them to a Reader, whose details call resolves manifest
 * attributes through the table's references into texts and flags. For the icon, it gathers every
 * file and colour android:icon can lead to across configurations, sorts them densest first, and
 * tries adaptive-icon XML drawables before plain raster images. All member reads share one budget
 * of eight. Warnings gather in one sink and come after the archive's own.
 */
#include "inspect/ApkReader.h"

#include "inspect/AdaptiveIcon.h"
#include "inspect/ApkParts.h"
#include "inspect/BinaryXml.h"
#include "inspect/ResourceTable.h"
#include "inspect/ZipMembers.h"

#include <QBuffer>
#include <QImage>
#include <QSet>

#include <algorithm>

namespace {

const QString manifestName = QStringLiteral("AndroidManifest.xml");
const QString tableName = QStringLiteral("resources.arsc");
const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);

// Longer reference chains than this are taken for cycles.
constexpr int maxReferenceDepth = 16;
// Members read while looking for the icon.
constexpr int maxIconReads = 8;
// Files of the icon resource considered (one per configuration and chain).
constexpr qsizetype maxIconFiles = 256;
// Resources visited while following the icon's references across configurations.
constexpr qsizetype maxIconResources = 64;

// Always eight hex digits, so 255 prints as 0x000000ff.
QString hexId(quint32 id)
{
    return QStringLiteral("0x%1").arg(id, 8, 16, QLatin1Char('0'));
}

// Case-insensitive, so a member named ICON.PNG counts as .png.
bool endsWith(const QString &path, QLatin1StringView suffix)
{
    return path.endsWith(suffix, Qt::CaseInsensitive);
}

// Only these suffixes are ever read as raster icon or layer images; .xml files go to adaptive
// instead.
bool isRasterPath(const QString &path)
{
    return endsWith(path, QLatin1StringView(".png")) ||
           endsWith(path, QLatin1StringView(".webp")) ||
           endsWith(path, QLatin1StringView(".jpg")) || endsWith(path, QLatin1StringView(".jpeg"));
}

QRgb colourOf(const ResValue &value)
{
    // Colour types without alpha get an opaque alpha byte, so 0x00336699 stored as RGB8 becomes
    // 0xff336699. ARGB types keep their stored alpha.
    const bool opaque = value.type == ResValue::ColorRgb8 || value.type == ResValue::ColorRgb4;
    return opaque ? (value.data | 0xff000000u) : value.data;
}

// How dense a configuration's images are: unspecified counts as mdpi, nodpi lowest, anydpi
// highest.
int densityRank(const ResConfig &config)
{
    // Used only for sorting, densest first: xhdpi's 320 sorts before an unspecified density's 160,
    // and nodpi's 1 sorts after every listed density.
    switch (config.density) {
    case 0:
        return 160;
    case ResConfig::densityNone:
        return 1;
    default:
        return config.density;
    }
}

// Which configuration's value a text takes.
enum class Locale
{
    Label,   // zh-CN, then zh, then the default locale
    Default, // the default locale
};

// A value and where its string index points: the manifest's pool or the table's.
struct Resolved
{
    ResValue value;
    bool fromTable = false;
};

// A file the icon resource names, in the configuration naming it.
struct IconFile
{
    QString path;
    // Only its density is used, to rank the files.
    ResConfig config;
};

struct IconSources
{
    QList<IconFile> files;
    // The first colour met; later ones are ignored.
    std::optional<QRgb> colour;
};

struct IconChoice
{
    std::optional<QByteArray> png;
    // The member the PNG came from. For an adaptive icon it is the foreground image's member, or
    // the XML's own path when the foreground is a colour.
    QString path;
};

// Holds only references. The parsed manifest, table, member reader and sink must outlive it, as
// they do on ApkParts::read's stack. One Reader serves one details call, and m_iconReads is never
// reset.
class Reader
{
public:
    Reader(const BinaryXml &manifest, const std::optional<ResourceTable> &table,
           const ApkParts::MemberReader &members, WarningSink &warnings)
        : m_manifest(manifest)
        , m_table(table)
        , m_members(members)
        , m_warnings(warnings)
    {
    }

    std::optional<AndroidDetails> details();

private:
    std::optional<QString> text(const BinaryXml::Element &element, quint32 resId,
                                QLatin1StringView name, const QString &field, Locale locale);
    std::optional<bool> flag(const BinaryXml::Element &element, quint32 resId,
                             QLatin1StringView name, const QString &field);
    std::optional<Resolved> follow(Resolved start, const QString &field, Locale locale);
    const ResEntry *pick(const std::vector<ResEntry> &entries, const QString &field, Locale locale);
    void addFile(IconSources &out, const QString &path, const ResConfig &config,
                 const QString &field);
    IconSources sources(const BinaryXml &xml, const BinaryXml::Attribute &attribute,
                        const QString &field);
    void collect(const ResValue &value, const ResConfig &config, QSet<quint32> &done,
                 QSet<quint32> &path, IconSources &out, const QString &field);
    std::optional<QByteArray> readMember(const QString &path, const QString &field);
    IconChoice icon(const BinaryXml::Attribute &attribute);
    std::optional<IconChoice> adaptive(const IconFile &file, const QString &field);
    AdaptiveIcon::Layer layer(const BinaryXml &xml, int parent, QLatin1StringView name,
                              const QString &field, QString &path);
    std::optional<IconChoice> densestImage(const QList<IconFile> &files, const QString &field);
    QString tableString(quint32 index) const;

    const BinaryXml &m_manifest;
    const std::optional<ResourceTable> &m_table;
    const ApkParts::MemberReader &m_members;
    WarningSink &m_warnings;
    // Members read so far by readMember, counting icon XMLs, layer images and raster files alike.
    // Once it reaches maxIconReads, every further read is refused.
    int m_iconReads = 0;
};

// Called only for values reached through table entries, so m_table is set. An unreadable index
// gives an empty path, which matches no suffix and so is never read.
QString Reader::tableString(quint32 index) const
{
    return m_table->string(index, &m_warnings).value_or(QString());
}

std::optional<AndroidDetails> Reader::details()
{
    const std::vector<BinaryXml::Element> &elements = m_manifest.elements();
    // With no elements there are no details at all, rather than details with every field empty.
    if (elements.empty()) {
        m_warnings.add(QStringLiteral("%1: no elements").arg(manifestName));
        return std::nullopt;
    }
    const BinaryXml::Element &root = elements.front();
    const QString rootName = m_manifest.elementName(root);
    // Any other root is refused. Its name is cleaned before it goes into the warning.
    if (rootName != QLatin1StringView("manifest")) {
        m_warnings.add(QStringLiteral("%1: the root element is <%2>, not <manifest>")
                           .arg(manifestName, ResText::clean(rootName)));
        return std::nullopt;
    }
    AndroidDetails d;
    d.packageName =
        text(root, 0, QLatin1StringView("package"), QStringLiteral("package"), Locale::Default);
    d.versionName = text(root, BinaryXml::versionNameId, QLatin1StringView("versionName"),
                         QStringLiteral("android:versionName"), Locale::Default);
    d.versionCode = text(root, BinaryXml::versionCodeId, QLatin1StringView("versionCode"),
                         QStringLiteral("android:versionCode"), Locale::Default);

    const BinaryXml::Element *usesSdk = nullptr;
    const BinaryXml::Element *application = nullptr;
    // Only children of the first element (parent index 0) count. The first uses-sdk and the first
    // application win, and once both are found the remaining elements are skipped.
    for (const BinaryXml::Element &e : elements) {
        if (e.parent != 0 || (usesSdk && application))
            continue;
        const QString name = m_manifest.elementName(e);
        if (!usesSdk && name == QLatin1StringView("uses-sdk"))
            usesSdk = &e;
        else if (!application && name == QLatin1StringView("application"))
            application = &e;
    }
    if (usesSdk)
        d.minSdk = text(*usesSdk, BinaryXml::minSdkVersionId, QLatin1StringView("minSdkVersion"),
                        QStringLiteral("android:minSdkVersion"), Locale::Default);
    if (application) {
        d.label = text(*application, BinaryXml::labelId, QLatin1StringView("label"),
                       QStringLiteral("android:label"), Locale::Label);
        d.debuggable = flag(*application, BinaryXml::debuggableId, QLatin1StringView("debuggable"),
                            QStringLiteral("android:debuggable"));
        // A missing icon attribute leaves iconPng and iconPath empty without a warning; icon warns
        // on every other failure.
        if (const BinaryXml::Attribute *a =
                m_manifest.attribute(*application, BinaryXml::iconId, QLatin1StringView("icon"))) {
            IconChoice choice = icon(*a);
            d.iconPng = std::move(choice.png);
            // iconPath is set only together with an image, so a path never appears without its
            // PNG.
            if (d.iconPng)
                d.iconPath = choice.path;
        }
    }
    return d;
}

std::optional<QString> Reader::text(const BinaryXml::Element &element, quint32 resId,
                                    QLatin1StringView name, const QString &field, Locale locale)
{
    const BinaryXml::Attribute *a = m_manifest.attribute(element, resId, name);
    if (!a)
        return std::nullopt;
    std::optional<QString> raw;
    // A Null-typed value with a raw index other than 0xffffffff is read from the manifest's pool
    // by that raw index. A Null value with 0xffffffff goes through follow and ends in the not-text
    // warning.
    if (a->value.type == ResValue::Null && a->rawValue != 0xffffffffu) {
        raw = m_manifest.string(a->rawValue, &m_warnings);
    } else {
        // Everything else, references included, is resolved first. A failed resolution has already
        // been warned about inside follow.
        const std::optional<Resolved> resolved = follow({a->value, false}, field, locale);
        if (!resolved)
            return std::nullopt;
        const ResValue &v = resolved->value;
        switch (v.type) {
        case ResValue::String:
            // The pool depends on where the value came from: an index taken from the manifest is
            // looked up in the manifest's strings, one from a table entry in the table's.
            raw = resolved->fromTable ? m_table->string(v.data, &m_warnings)
                                      : m_manifest.string(v.data, &m_warnings);
            break;
        case ResValue::IntDec:
        case ResValue::IntHex:
            // Both integer types print as signed decimal: a stored 0xffffffff reads as -1, and
            // 0x10 reads as 16.
            raw = QString::number(qint32(v.data));
            break;
        case ResValue::IntBoolean:
            // Any non-zero data counts as true.
            raw = v.data ? QStringLiteral("true") : QStringLiteral("false");
            break;
        default:
            m_warnings.add(QStringLiteral("%1: a value of type 0x%2 is not text")
                               .arg(field)
                               .arg(v.type, 2, 16, QLatin1Char('0')));
            return std::nullopt;
        }
    }
    if (!raw)
        return std::nullopt;
    bool stripped = false;
    bool cut = false;
    // Callers get the cleaned text; any stripping or cutting is reported under the field's name.
    const QString cleaned = ResText::clean(*raw, &stripped, &cut);
    if (stripped)
        m_warnings.add(QStringLiteral("%1: control characters removed").arg(field));
    if (cut)
        m_warnings.add(QStringLiteral("%1: longer than %2 characters; cut")
                           .arg(field)
                           .arg(ResText::maxLength));
    // A value that cleans down to nothing counts as absent.
    if (cleaned.isEmpty())
        return std::nullopt;
    return cleaned;
}

// A boolean attribute: true or false, a number (not 0: true), or the text "true" or "false".
std::optional<bool> Reader::flag(const BinaryXml::Element &element, quint32 resId,
                                 QLatin1StringView name, const QString &field)
{
    const std::optional<QString> value = text(element, resId, name, field, Locale::Default);
    if (!value)
        return std::nullopt;
    // text already renders typed booleans as true or false, so they match here. The
    // case-insensitive compare also accepts TRUE written as a string.
    if (value->compare(QLatin1StringView("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (value->compare(QLatin1StringView("false"), Qt::CaseInsensitive) == 0)
        return false;
    bool number = false;
    // Integers arrive from text as signed decimal, so the default base reads them: 0 is false, and
    // 1 or -1 is true. Text such as yes is warned about.
    const qint64 n = value->toLongLong(&number);
    if (number)
        return n != 0;
    m_warnings.add(QStringLiteral("%1: \"%2\" is not a boolean").arg(field, *value));
    return std::nullopt;
}

std::optional<Resolved> Reader::follow(Resolved at, const QString &field, Locale locale)
{
    // Ids already followed in this one resolution.
    QSet<quint32> seen;
    while (at.value.isReference()) {
        const quint32 id = at.value.data;
        // Reference 0 names nothing, so it is refused rather than looked up.
        if (id == 0) {
            m_warnings.add(QStringLiteral("%1: a null reference").arg(field));
            return std::nullopt;
        }
        if (!m_table) {
            m_warnings.add(QStringLiteral("%1: refers to resource %2 but the package has no "
                                          "readable %3")
                               .arg(field, hexId(id), tableName));
            return std::nullopt;
        }
        // At most maxReferenceDepth distinct ids are looked up. A chain A, B, A stops when A comes
        // round again, and a 17th distinct id is refused the same way.
        if (seen.contains(id) || seen.size() >= maxReferenceDepth) {
            m_warnings.add(QStringLiteral("%1: the references from resource %2 go round in a "
                                          "cycle or deeper than %3")
                               .arg(field, hexId(id))
                               .arg(maxReferenceDepth));
            return std::nullopt;
        }
        seen.insert(id);
        // This returns every configuration of the id. pick chooses one, so each step of a chain
        // may pass through a different configuration.
        const std::vector<ResEntry> entries = m_table->entries(id, m_warnings);
        if (entries.empty()) {
            m_warnings.add(
                QStringLiteral("%1: resource %2 is not in %3").arg(field, hexId(id), tableName));
            return std::nullopt;
        }
        const ResEntry *entry = pick(entries, field, locale);
        // A bag entry holds several values, so it has no single value to follow.
        if (entry->complex) {
            m_warnings.add(
                QStringLiteral("%1: resource %2 is a bag, not a value").arg(field, hexId(id)));
            return std::nullopt;
        }
        // From here on, any string index in the value refers to the table's pool.
        at = {entry->value, true};
    }
    // Theme attributes depend on a theme, and none is applied here, so the resolution ends with a
    // warning.
    if (at.value.type == ResValue::Attribute || at.value.type == ResValue::DynamicAttribute) {
        m_warnings.add(QStringLiteral("%1: a theme attribute cannot be resolved").arg(field));
        return std::nullopt;
    }
    return at;
}

// Needs a non-empty list; follow checks this before it calls.
const ResEntry *Reader::pick(const std::vector<ResEntry> &entries, const QString &field,
                             Locale locale)
{
    // Values with no qualifier but locale (density and platform version aside) first: the
    // night-mode or landscape text is not the label.
    auto find = [&](const char *language, const char *region, bool strict) -> const ResEntry * {
        for (const ResEntry &e : entries) {
            if (e.config.language == language && e.config.region == region &&
                (!strict || !e.config.otherQualifiers))
                return &e;
        }
        return nullptr;
    };
    // There are two passes, and the strict one accepts only entries without other qualifiers. Take
    // Label with entries for zh-CN-night, en and the default. The strict pass finds no plain zh-CN
    // or zh, so it takes the default before the loose pass could reach zh-CN-night.
    for (const bool strict : {true, false}) {
        if (locale == Locale::Label) {
            for (const auto &[language, region] : {std::pair{"zh", "CN"}, {"zh", ""}}) {
                if (const ResEntry *e = find(language, region, strict))
                    return e;
            }
        }
        if (const ResEntry *e = find("", "", strict))
            return e;
    }
    // When no locale matches even loosely, the first entry is taken; only Label warns about it.
    const ResEntry &any = entries.front();
    if (locale == Locale::Label)
        m_warnings.add(QStringLiteral("%1: no value for zh-CN, zh or the default locale; the one "
                                      "for %2 was taken")
                           .arg(field, any.config.describe()));
    return &any;
}

std::optional<QByteArray> Reader::readMember(const QString &path, const QString &field)
{
    // The budget is checked before reading and counted even when the read fails, so eight failed
    // members end all further icon reads.
    if (m_iconReads >= maxIconReads) {
        m_warnings.add(
            QStringLiteral("%1: more than %2 files tried; gave up").arg(field).arg(maxIconReads));
        return std::nullopt;
    }
    ++m_iconReads;
    // Reads at most iconCap bytes. The zip layer's reason for a failed read becomes the warning.
    ZipMembers::Read read = m_members(path, ApkParts::iconCap);
    if (!read.bytes)
        m_warnings.add(QStringLiteral("%1: %2").arg(field, read.error));
    return std::move(read.bytes);
}

void Reader::addFile(IconSources &out, const QString &path, const ResConfig &config,
                     const QString &field)
{
    // A member name that is not one clean line is never handed on as the icon's path.
    bool stripped = false;
    bool cut = false;
    const QString cleaned = ResText::clean(path, &stripped, &cut);
    // Comparing with the original also catches changes that clean makes without reporting them.
    // Such a name is dropped rather than cleaned, so a path handed on is always the member name as
    // stored.
    if (stripped || cut || cleaned != path) {
        m_warnings.add(QStringLiteral("%1: a file name with control characters was skipped: %2")
                           .arg(field, cleaned));
        return;
    }
    // Beyond maxIconFiles, further files are dropped without a warning.
    if (out.files.size() < maxIconFiles)
        out.files.append({path, config});
}

IconSources Reader::sources(const BinaryXml &xml, const BinaryXml::Attribute &attribute,
                            const QString &field)
{
    IconSources out;
    const ResValue &v = attribute.value;
    // A literal path in this XML's own string pool (the manifest's or a drawable's), taken in the
    // default configuration.
    if (v.type == ResValue::String) {
        if (const std::optional<QString> path = xml.string(v.data, &m_warnings))
            addFile(out, *path, ResConfig(), field);
    } else if (v.isColor()) {
        out.colour = colourOf(v);
    } else if (v.isReference()) {
        // done and path start empty on each call, so the maxIconResources budget applies per
        // sources call.
        QSet<quint32> done;
        QSet<quint32> path;
        collect(v, ResConfig(), done, path, out, field);
    } else {
        m_warnings.add(QStringLiteral("%1: a value of type 0x%2 names no drawable")
                           .arg(field)
                           .arg(v.type, 2, 16, QLatin1Char('0')));
    }
    return out;
}

void Reader::collect(const ResValue &value, const ResConfig &config, QSet<quint32> &done,
                     QSet<quint32> &path, IconSources &out, const QString &field)
{
    // Values here come from table entries, so the string index is the table's. The file carries
    // the configuration of the entry that names it directly.
    if (value.type == ResValue::String) {
        addFile(out, tableString(value.data), config, field);
        return;
    }
    if (value.isColor()) {
        if (!out.colour)
            out.colour = colourOf(value);
        return;
    }
    // Other types, and the null reference, give nothing and no warning.
    if (!value.isReference() || value.data == 0)
        return;
    const quint32 id = value.data;
    if (!m_table) {
        m_warnings.add(QStringLiteral("%1: refers to resource %2 but the package has no readable "
                                      "%3")
                           .arg(field, hexId(id), tableName));
        return;
    }
    // The cycle test runs before the done test, so a loop back into the current chain is warned
    // about even though that id has already been expanded.
    if (path.contains(id) || path.size() >= maxReferenceDepth) {
        m_warnings.add(QStringLiteral("%1: the references from resource %2 go round in a cycle or "
                                      "deeper than %3")
                           .arg(field, hexId(id))
                           .arg(maxReferenceDepth));
        return;
    }
    // Already reached through another branch, so its files are already collected: with A->B and
    // A->C->B, B's files are listed once.
    if (done.contains(id))
        return;
    // At most maxIconResources distinct ids are expanded per sources call.
    if (done.size() >= maxIconResources) {
        m_warnings.add(QStringLiteral("%1: more than %2 resources in the chain; the rest was "
                                      "skipped")
                           .arg(field)
                           .arg(maxIconResources));
        return;
    }
    done.insert(id);
    const std::vector<ResEntry> entries = m_table->entries(id, m_warnings);
    if (entries.empty())
        m_warnings.add(
            QStringLiteral("%1: resource %2 is not in %3").arg(field, hexId(id), tableName));
    // path marks the chain from the attribute down to here. The id is removed after its entries,
    // so only a real loop trips the cycle test.
    path.insert(id);
    // Every configuration is expanded, not just one chosen as in follow, so files for all
    // densities are gathered.
    for (const ResEntry &e : entries) {
        if (e.complex) {
            m_warnings.add(
                QStringLiteral("%1: resource %2 is a bag, not a drawable").arg(field, hexId(id)));
            continue;
        }
        collect(e.value, e.config, done, path, out, field);
    }
    path.remove(id);
}

IconChoice Reader::icon(const BinaryXml::Attribute &attribute)
{
    const QString field = QStringLiteral("android:icon");
    IconSources found = sources(m_manifest, attribute, field);
    // Densest first. The sort is stable, so files of equal density keep the order collect found
    // them in.
    std::stable_sort(found.files.begin(), found.files.end(),
                     [](const IconFile &a, const IconFile &b) {
                         return densityRank(a.config) > densityRank(b.config);
                     });
    bool drawables = false;
    // XML drawables are tried first, in density order. Only an adaptive icon yields an image, and
    // a spent read budget stops the search.
    for (const IconFile &file : std::as_const(found.files)) {
        if (!endsWith(file.path, QLatin1StringView(".xml")))
            continue;
        drawables = true;
        if (std::optional<IconChoice> made = adaptive(file, field))
            return *made;
        if (m_iconReads >= maxIconReads)
            break;
    }
    // Raster files come next, from the same list, densest first.
    if (std::optional<IconChoice> image = densestImage(found.files, field))
        return *image;
    if (drawables)
        m_warnings.add(QStringLiteral("%1: only vector drawables, no PNG image").arg(field));
    else
        m_warnings.add(QStringLiteral("%1: no PNG image found").arg(field));
    return {};
}

std::optional<IconChoice> Reader::densestImage(const QList<IconFile> &files, const QString &field)
{
    for (const IconFile &file : files) {
        if (!isRasterPath(file.path))
            continue;
        // Checked here so that a spent budget ends the search without a warning from readMember
        // for each remaining file.
        if (m_iconReads >= maxIconReads)
            return std::nullopt;
        const std::optional<QByteArray> bytes = readMember(file.path, field);
        if (!bytes)
            continue;
        // Decoded to be sure it is whole and of a sane size; a PNG is kept as it is stored,
        // other formats this Qt reads become PNG.
        QString error;
        // A file that does not decode is warned about, and the next, less dense file is tried.
        const std::optional<QImage> image = AdaptiveIcon::decode(*bytes, error);
        if (!image) {
            m_warnings.add(
                QStringLiteral("%1: %2: %3").arg(field, ResText::clean(file.path), error));
            continue;
        }
        // PNG bytes pass through unchanged. Only other formats are re-encoded, and if that fails
        // the next file is tried.
        if (bytes->startsWith(pngSignature))
            return IconChoice{*bytes, file.path};
        QByteArray png;
        QBuffer out(&png);
        out.open(QIODevice::WriteOnly);
        if (image->save(&out, "PNG"))
            return IconChoice{png, file.path};
    }
    return std::nullopt;
}

std::optional<IconChoice> Reader::adaptive(const IconFile &file, const QString &field)
{
    // Counts against the shared read budget like any other icon member.
    const std::optional<QByteArray> bytes = readMember(file.path, field);
    if (!bytes)
        return std::nullopt;
    const QString context = ResText::clean(file.path);
    // The cleaned path names the member in any parse warnings.
    const BinaryXml xml = BinaryXml::parse(*bytes, context, m_warnings);
    if (!xml.isValid() || xml.elements().empty())
        return std::nullopt;
    if (xml.elementName(xml.elements().front()) != QLatin1StringView("adaptive-icon"))
        return std::nullopt; // a vector or another drawable: not drawn here
    QString backgroundPath;
    QString foregroundPath;
    // Layers are looked for only among the root's direct children.
    const AdaptiveIcon::Layer background =
        layer(xml, 0, QLatin1StringView("background"), field, backgroundPath);
    const AdaptiveIcon::Layer foreground =
        layer(xml, 0, QLatin1StringView("foreground"), field, foregroundPath);
    // Checked here so the warning names the XML; composite would refuse the same case with a
    // reason that does not name it.
    if (!background.isSet() || !foreground.isSet()) {
        m_warnings.add(QStringLiteral("%1: the layers of adaptive icon %2 are not PNG images or "
                                      "colours")
                           .arg(field, context));
        return std::nullopt;
    }
    // composite decodes the layer bytes, so a layer member that was read but is broken fails here.
    const AdaptiveIcon::Composite made = AdaptiveIcon::composite(background, foreground);
    if (!made.png) {
        m_warnings.add(QStringLiteral("%1: adaptive icon %2: %3").arg(field, context, made.error));
        return std::nullopt;
    }
    // The foreground image's member is reported as the icon's path; with a colour foreground, the
    // XML's own path is reported.
    return IconChoice{made.png, foregroundPath.isEmpty() ? file.path : foregroundPath};
}

AdaptiveIcon::Layer Reader::layer(const BinaryXml &xml, int parent, QLatin1StringView name,
                                  const QString &field, QString &path)
{
    AdaptiveIcon::Layer out;
    const std::vector<BinaryXml::Element> &elements = xml.elements();
    // Only the first element with this name under parent is used; later ones are ignored.
    for (const BinaryXml::Element &e : elements) {
        if (e.parent != parent || xml.elementName(e) != name)
            continue;
        const BinaryXml::Attribute *a =
            xml.attribute(e, BinaryXml::drawableId, QLatin1StringView("drawable"));
        // A layer element without a drawable attribute stays unset.
        if (!a)
            return out;
        const IconSources found = sources(xml, *a, field);
        // A colour is used only when no file was found at all. If files exist but none of them
        // reads, the layer stays unset.
        if (found.files.isEmpty() && found.colour) {
            out.colour = found.colour;
            return out;
        }
        QList<IconFile> files = found.files;
        std::stable_sort(files.begin(), files.end(), [](const IconFile &x, const IconFile &y) {
            return densityRank(x.config) > densityRank(y.config);
        });
        for (const IconFile &file : std::as_const(files)) {
            if (!isRasterPath(file.path))
                continue;
            // Only the raw bytes are taken here; composite decodes them later. The first raster
            // member that reads wins, densest first.
            out.image = readMember(file.path, field);
            if (out.image) {
                path = file.path;
                return out;
            }
            if (m_iconReads >= maxIconReads)
                break;
        }
        return out;
    }
    return out;
}

// A v1 signature block file: META-INF/<name>.RSA, .DSA or .EC, any case.
bool isSignatureFile(const QString &name)
{
    static const QString folder = QStringLiteral("META-INF/");
    // Only files directly inside META-INF count: meta-inf/CERT.rsa matches, while
    // META-INF/sub/CERT.RSA does not, because another slash follows the folder.
    if (!name.startsWith(folder, Qt::CaseInsensitive) || name.indexOf(u'/', folder.size()) >= 0)
        return false;
    return endsWith(name, QLatin1StringView(".RSA")) || endsWith(name, QLatin1StringView(".DSA")) ||
           endsWith(name, QLatin1StringView(".EC"));
}

PackageIdentity::AndroidSigning signingOf(const ZipMembers &zip, QStringList &warnings)
{
    PackageIdentity::AndroidSigning signing;
    for (const QByteArray &raw : zip.names()) {
        // Names are read as UTF-8, and only matching names are cleaned and listed.
        const QString name = QString::fromUtf8(raw);
        if (isSignatureFile(name))
            signing.signatureFiles.append(ResText::clean(name));
    }
    if (const std::optional<ZipMembers::SigningBlock> block = zip.signingBlock()) {
        for (const quint32 id : block->ids) {
            // The flags accumulate over all ids, and a v3.1 entry on its own also marks v3.
            signing.v2Block = signing.v2Block || id == ApkParts::v2SignatureId;
            signing.v3Block =
                signing.v3Block || id == ApkParts::v3SignatureId || id == ApkParts::v31SignatureId;
        }
        // A problem with the block is passed on, and the ids that were found are still used.
        if (!block->problem.isEmpty())
            warnings.append(block->problem);
    }
    return signing;
}

AndroidRead readArchive(const ZipMembers &zip)
{
    AndroidRead result;
    if (!zip.isOpen()) {
        result.warnings.append(QStringLiteral("not a readable package: %1").arg(zip.error()));
        return result;
    }
    // The zip layer's notes come first, then signing problems, then read errors.
    QStringList warnings = zip.notes();
    // Signing is worked out before the manifest is read, so it is reported even when the manifest
    // is missing.
    const PackageIdentity::AndroidSigning signing = signingOf(zip, warnings);
    ZipMembers::Read manifest = zip.read(manifestName, ApkParts::manifestCap);
    if (!manifest.bytes) {
        warnings.append(manifest.error);
        result.warnings = warnings;
        result.signing = signing;
        return result;
    }
    std::optional<QByteArray> table;
    // An absent table is no error. An unreadable one is warned about and then treated as absent.
    if (zip.contains(tableName)) {
        ZipMembers::Read read = zip.read(tableName, ApkParts::tableCap);
        if (read.bytes)
            table = std::move(read.bytes);
        else
            warnings.append(read.error);
    }
    // The lambda holds zip by reference, and ApkParts::read uses it only during this call. The
    // result is replaced as a whole, so signing has to be set afterwards.
    result = ApkParts::read(
        *manifest.bytes, table,
        [&zip](const QString &name, qint64 cap) { return zip.read(name, cap); }, warnings);
    result.signing = signing;
    return result;
}

} // namespace

namespace ApkParts {

AndroidRead read(const QByteArray &manifest, const std::optional<QByteArray> &table,
                 const MemberReader &members, const QStringList &warnings)
{
    AndroidRead result;
    WarningSink sink;
    // Parse warnings go into the same sink the Reader writes to, so they stay in order.
    const BinaryXml xml = BinaryXml::parse(manifest, manifestName, sink);
    if (xml.isValid()) {
        std::optional<ResourceTable> resources;
        if (table) {
            // An invalid table is dropped, so any reference later warns that the package has no
            // readable resources.arsc.
            resources = ResourceTable::parse(*table, sink);
            if (!resources->isValid())
                resources.reset();
        }
        Reader reader(xml, resources, members, sink);
        // When the manifest is invalid, details stays empty and only warnings are returned.
        result.details = reader.details();
    }
    // The caller's warnings come first, then this parse's.
    result.warnings = warnings + sink.lines();
    return result;
}

} // namespace ApkParts

namespace ApkReader {

AndroidRead read(const QString &path)
{
    // Reading a file and reading in-memory bytes differ only in how the zip is opened.
    return readArchive(ZipMembers::openFile(path));
}

AndroidRead readData(const QByteArray &bytes)
{
    return readArchive(ZipMembers::openData(bytes));
}

} // namespace ApkReader
