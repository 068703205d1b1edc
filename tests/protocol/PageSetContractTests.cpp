/*
 * Checks the page-set naming rules in both directions: which folder names and object keys are
 * recognised and what stamp they carry, how stamps, folder names and keys are formed, the fixed
 * file names, text escaping for HTML and XML, and the MD5 sign and percent-encoded address used
 * for install requests. Each data function fills a table of rows, and QTest runs the test of the
 * same name once per row. The escaping test also passes its XML output through a real parser via
 * parseElement, so escaped text must both parse and read back as the expected value.
 */
#include "TestProtocol.h"

#include "protocol/PageSetContract.h"

#include <QTest>
#include <QXmlStreamReader>

using namespace PageSetContract;

namespace {

// The text and the attribute "a" of the one element of a document, as a parser reads them.
struct ParsedElement
{
    QString attribute;
    QString text;
};

// Reads the whole document and keeps the attribute and text of the last start element it meets. It
// returns nothing if the reader reported an error, so bad escaping shows up as a failed QVERIFY
// rather than as a wrong string.
std::optional<ParsedElement> parseElement(const QString &document)
{
    QXmlStreamReader reader(document);
    ParsedElement element;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement) {
            element.attribute = reader.attributes().value(u"a"_qs).toString();
            element.text = reader.readElementText();
        }
    }
    // This check comes after the loop because atEnd also turns true on an error, so the loop alone
    // cannot tell a finished document from a broken one.
    if (reader.hasError())
        return std::nullopt;
    return element;
}

// Builds a string one raw UTF-16 code unit at a time, so rows can hold lone surrogates and control
// characters that a u"" literal cannot spell directly.
QString chars(std::initializer_list<char16_t> units)
{
    QString text;
    for (const char16_t unit : units)
        text += QChar(unit);
    return text;
}

} // namespace

// A name is accepted only when it is exactly the prefix followed by ten ASCII digits. Each row
// changes one thing: case, where the prefix sits, digit count, non-ASCII digits, a sign, or a
// character around the name.
void TestProtocol::recognisesPageSetFolderNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isPageSet");

    QTest::newRow("prefix and stamp") << u"-plumex-1712345678"_qs << true;
    // Ten zeros pass, so the check looks at the shape of the text, not at whether the number is a
    // plausible time.
    QTest::newRow("all zeros") << u"-plumex-0000000000"_qs << true;
    QTest::newRow("prefix inside a word") << u"my-plumex-stuff"_qs << false;
    QTest::newRow("short stamp") << u"-plumex-123"_qs << false;
    QTest::newRow("eleven digits") << u"-plumex-12345678901"_qs << false;
    QTest::newRow("something before the prefix") << u"x-plumex-1234567890"_qs << false;
    QTest::newRow("prefix alone") << u"-plumex-"_qs << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("letter among the digits") << u"-plumex-171234567a"_qs << false;
    // This row and the next hold characters that Unicode counts as digits, and the name must still
    // be rejected. So the check must test for '0' to '9', not for any digit.
    QTest::newRow("digit that is not ASCII") << u"-plumex-17123456٧8"_qs << false;
    QTest::newRow("full-width digit") << u"-plumex-171234567８"_qs << false;
    QTest::newRow("upper-case prefix") << u"-PLUMEX-1712345678"_qs << false;
    QTest::newRow("trailing slash") << u"-plumex-1712345678/"_qs << false;
    QTest::newRow("leading space") << u" -plumex-1712345678"_qs << false;
    QTest::newRow("sign before the stamp") << u"-plumex-+712345678"_qs << false;
}

void TestProtocol::recognisesPageSetFolderNames()
{
    QFETCH(QString, name);
    QFETCH(bool, isPageSet);
    QCOMPARE(isPageSetFolderName(name), isPageSet);
    // For an accepted name, cutting off the prefix must leave a stamp that folderName turns back
    // into the same name, e.g. -plumex-1712345678 becomes 1712345678 and back again.
    if (isPageSet)
        QCOMPARE(folderName(name.sliced(kFolderPrefix.size())), name);
}

// The rows cover both ends of the ten-digit range and one value past each. stampOf still writes
// the number in full, but isStamp and the key checks accept only ten digits.
void TestProtocol::formsStampsAndKeys_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<bool>("isValidStamp");

    QTest::newRow("present day") << qint64(1712345678) << u"1712345678"_qs << true;
    QTest::newRow("first ten-digit second") << qint64(1000000000) << u"1000000000"_qs << true;
    QTest::newRow("last ten-digit second") << qint64(9999999999) << u"9999999999"_qs << true;
    QTest::newRow("before 2001: nine digits") << qint64(999999999) << u"999999999"_qs << false;
    QTest::newRow("eleven digits") << qint64(10000000000) << u"10000000000"_qs << false;
}

void TestProtocol::formsStampsAndKeys()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, stamp);
    QFETCH(bool, isValidStamp);

    QCOMPARE(stampOf(seconds), stamp);
    QCOMPARE(isStamp(stamp), isValidStamp);
    // folderName adds the prefix whatever the stamp, so only the checks that follow decide
    // validity.
    QCOMPARE(folderName(stamp), u"-plumex-"_qs + stamp);
    QCOMPARE(isPageSetFolderName(folderName(stamp)), isValidStamp);

    // objectKey joins the stamp and the file name with one slash, e.g. 1712345678 and i.html give
    // 1712345678/i.html.
    const QString key = objectKey(stamp, QString(kPageFileName));
    QCOMPARE(key, stamp + u"/i.html"_qs);
    QCOMPARE(isPageSetKey(key), isValidStamp);
    // stampOfKey gives back the number only for a valid stamp. -1 stands in for no value here, as
    // it does in recognisesPageSetKeys.
    QCOMPARE(stampOfKey(key).value_or(-1), isValidStamp ? seconds : qint64(-1));
}

// Ties each file name and the folder prefix to fixed text, so a change to any of these constants
// shows up as a failed comparison.
void TestProtocol::namesPageSetFiles()
{
    QCOMPARE(QString(kPageFileName), u"i.html"_qs);
    QCOMPARE(QString(kManifestFileName), u"manifest.plist"_qs);
    QCOMPARE(QString(kIosPackageFileName), u"app520.ipa"_qs);
    QCOMPARE(QString(kLargeIconFileName), u"icon512.png"_qs);
    QCOMPARE(QString(kSmallIconFileName), u"icon57.png"_qs);
    QCOMPARE(QString(kQrCodeFileName), u"icon275.png"_qs);
    QCOMPARE(QString(kFolderPrefix), u"-plumex-"_qs);
}

// A key counts as a page-set key when its first segment, before the first slash, is ten ASCII
// digits and a slash follows. Anything after that slash is accepted, even nothing or more slashes.
void TestProtocol::recognisesPageSetKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<qint64>("stamp"); // -1: not a page-set key

    QTest::newRow("page") << u"1600000000/i.html"_qs << qint64(1600000000);
    QTest::newRow("package") << u"1712345678/app520.ipa"_qs << qint64(1712345678);
    QTest::newRow("deeper key") << u"1712345678/a/b.png"_qs << qint64(1712345678);
    QTest::newRow("empty name after the stamp") << u"1712345678/"_qs << qint64(1712345678);
    QTest::newRow("not ours") << u"photos/a.png"_qs << qint64(-1);
    QTest::newRow("eleven digits") << u"16000000001/x"_qs << qint64(-1);
    QTest::newRow("nine digits") << u"160000000/x"_qs << qint64(-1);
    QTest::newRow("no segment after the stamp") << u"1600000000"_qs << qint64(-1);
    QTest::newRow("not only digits") << u"1600000000x/y"_qs << qint64(-1);
    QTest::newRow("stamp not first") << u"abc/1600000000/i.html"_qs << qint64(-1);
    QTest::newRow("digit that is not ASCII") << u"16000000٠0/x"_qs << qint64(-1);
    // A key starts with the bare stamp, not the folder name, so a prefixed first segment is not
    // recognised.
    QTest::newRow("folder name as a key") << u"-plumex-1600000000/i.html"_qs << qint64(-1);
    QTest::newRow("leading slash") << u"/1600000000/i.html"_qs << qint64(-1);
    QTest::newRow("empty") << QString() << qint64(-1);
}

void TestProtocol::recognisesPageSetKeys()
{
    QFETCH(QString, key);
    QFETCH(qint64, stamp);
    // A non-negative expected stamp means the key is recognised, so the two functions are checked
    // to agree with each other.
    QCOMPARE(isPageSetKey(key), stamp >= 0);
    QCOMPARE(stampOfKey(key).value_or(-1), stamp);
}

// Each row gives the input, its HTML escape, its XML escape, and what an XML parser should read
// back. HTML writes the apostrophe as &#39;, while XML uses &apos; and also writes tab, line feed
// and carriage return as character references, so they survive the parser's normalisation of
// attribute values and line ends.
void TestProtocol::escapesForHtmlAndXml_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("kept"); // what survives: the text less what no document carries

    QTest::newRow("plain") << u"App 1.0"_qs << u"App 1.0"_qs << u"App 1.0"_qs << u"App 1.0"_qs;
    QTest::newRow("markup") << u"A&B <x> \"q\" 'a'"_qs
                            << u"A&amp;B &lt;x&gt; &quot;q&quot; &#39;a&#39;"_qs
                            << u"A&amp;B &lt;x&gt; &quot;q&quot; &apos;a&apos;"_qs
                            << u"A&B <x> \"q\" 'a'"_qs;
    // Nothing is treated as already escaped: every & is escaped again, and > is always escaped,
    // which also breaks up the ]]> sequence that XML forbids in character data.
    QTest::newRow("already escaped, CDATA end")
        << u"&amp; ]]>"_qs << u"&amp;amp; ]]&gt;"_qs << u"&amp;amp; ]]&gt;"_qs << u"&amp; ]]>"_qs;
    QTest::newRow("Chinese and a pair of surrogates")
        << u"中文 😀"_qs << u"中文 😀"_qs << u"中文 😀"_qs << u"中文 😀"_qs;
    // C0 controls other than tab, line feed and carriage return cannot appear in an XML 1.0
    // document even as references, so both escapers drop them.
    QTest::newRow("C0 controls dropped")
        << (u"A"_qs + chars({0x0000, 0x0001}) + u"B"_qs + chars({0x0008, 0x000B, 0x000C, 0x001B}) +
            u"C"_qs + QChar(0x001F))
        << u"ABC"_qs << u"ABC"_qs << u"ABC"_qs;
    QTest::newRow("tab, line feed, carriage return")
        << u"a\tb\nc\rd"_qs << u"a\tb\nc\rd"_qs << u"a&#9;b&#10;c&#13;d"_qs << u"a\tb\nc\rd"_qs;
    // U+FFFE and U+FFFF are not XML characters and are dropped, while U+FFFD is an ordinary
    // character and is kept.
    QTest::newRow("U+FFFE and U+FFFF dropped")
        << (u"x"_qs + chars({0xFFFE, 0xFFFF}) + u"y"_qs + QChar(0xFFFD))
        << (u"xy"_qs + QChar(0xFFFD)) << (u"xy"_qs + QChar(0xFFFD)) << (u"xy"_qs + QChar(0xFFFD));
    // An unpaired surrogate is removed whether it stands alone, at the end, in reversed order, or
    // right before a valid pair, and the valid pair stays intact.
    QTest::newRow("lone high surrogate")
        << (u"a"_qs + QChar(0xD83D) + u"b"_qs) << u"ab"_qs << u"ab"_qs << u"ab"_qs;
    QTest::newRow("lone low surrogate at the end")
        << (u"a"_qs + QChar(0xDE00)) << u"a"_qs << u"a"_qs << u"a"_qs;
    QTest::newRow("surrogates in the wrong order") << (u"<"_qs + chars({0xDE00, 0xD83D}) + u">"_qs)
                                                   << u"&lt;&gt;"_qs << u"&lt;&gt;"_qs << u"<>"_qs;
    QTest::newRow("high surrogate before a pair")
        << (QChar(0xD83D) + u"😀"_qs) << u"😀"_qs << u"😀"_qs << u"😀"_qs;
    // DEL and C1 controls are allowed in XML 1.0, so they pass through all four columns unchanged.
    QTest::newRow("DEL and C1 controls kept")
        << chars({u'a', 0x007F, 0x0085, 0x009F}) << chars({u'a', 0x007F, 0x0085, 0x009F})
        << chars({u'a', 0x007F, 0x0085, 0x009F}) << chars({u'a', 0x007F, 0x0085, 0x009F});
    QTest::newRow("empty") << QString() << QString() << QString() << QString();
}

void TestProtocol::escapesForHtmlAndXml()
{
    QFETCH(QString, text);
    QFETCH(QString, html);
    QFETCH(QString, xml);
    QFETCH(QString, kept);

    QCOMPARE(escapeHtml(text), html);
    QCOMPARE(escapeXml(text), xml);

    // An XML parser reads the value back unchanged from element text and from an attribute.
    const QString escaped = escapeXml(text);
    // The escaped text goes inside a double-quoted attribute and into element content. A stray
    // quote or < would make parsing fail, and a dropped or mangled character would read back
    // differently from kept.
    const auto element = parseElement(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><v a=\""_qs +
                                      escaped + u"\">"_qs + escaped + u"</v>"_qs);
    QVERIFY(element);
    QCOMPARE(element->text, kept);
    QCOMPARE(element->attribute, kept);
}

// Each sign is lower-case hex MD5, so it is always 32 characters, whatever the inputs.
void TestProtocol::signsInstallRequests_data()
{
    QTest::addColumn<QString>("bundleId");
    QTest::addColumn<QString>("httpBase");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("sign");

    // MD5 of the UTF-8 concatenation, computed with md5sum.
    QTest::newRow("ASCII") << u"com.example.app"_qs << u"http://dl.example.com/1712345678"_qs
                           << u"k3y!"_qs << u"8f5a28da4f0e6369c4cc316372c19ad1"_qs;
    QTest::newRow("UTF-8") << u"com.例子.应用"_qs << u"http://下载.example.com/1712345678"_qs
                           << u"k3y!"_qs << u"ef47b0751c06e39926d0e4d88626d87e"_qs;
    // With no bundle id the sign still comes out; the function does not reject an empty value.
    QTest::newRow("no bundle id") << QString() << u"http://dl.example.com/1712345678"_qs
                                  << u"k3y!"_qs << u"b621ecffbdf2451dbacd993fc2054e71"_qs;
    QTest::newRow("all empty") << QString() << QString() << QString()
                               << u"d41d8cd98f00b204e9800998ecf8427e"_qs;
}

void TestProtocol::signsInstallRequests()
{
    QFETCH(QString, bundleId);
    QFETCH(QString, httpBase);
    QFETCH(QString, suffix);
    QFETCH(QString, sign);
    QCOMPARE(installSign(bundleId, httpBase, suffix), sign);
}

// The address is the service base with a fixed path, then title, bundle id, version and base
// address as fully percent-encoded query parameters in that order, and the sign last. The first
// row's sign equals the ASCII row of signsInstallRequests, which has the same bundle id, base and
// suffix, so the title and version do not enter the sign.
void TestProtocol::formsInstallServiceAddresses_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("bundleId");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("httpBase");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("address");

    // Percent-encoded with Python's urllib.parse.quote(value, safe="-._~"), signed with md5sum.
    QTest::newRow("space, ampersand, Chinese")
        << u"My App & 名"_qs << u"com.example.app"_qs << u"1.0"_qs
        << u"http://dl.example.com/1712345678"_qs << u"k3y!"_qs
        << u"https://install.example.com/plist/install.php?ipaTitle=My%20App%20%26%20%E5%90%8D"
           "&ipaBundleId=com.example.app&ipaVersion=1.0"
           "&ipaAddress=http%3A%2F%2Fdl.example.com%2F1712345678"
           "&sign=8f5a28da4f0e6369c4cc316372c19ad1"_qs;
    // Characters that would end or split a parameter, such as + % # & =, are all encoded. An empty
    // version still gives an empty ipaVersion= parameter instead of being left out.
    QTest::newRow("plus, percent, hash, query characters, no version")
        << u"C++ 50% #1"_qs << u"com.a&b"_qs << QString()
        << u"http://dl.example.com/a=b&c/1712345678"_qs << u"ab12"_qs
        << u"https://install.example.com/plist/install.php?ipaTitle=C%2B%2B%2050%25%20%231"
           "&ipaBundleId=com.a%26b&ipaVersion="
           "&ipaAddress=http%3A%2F%2Fdl.example.com%2Fa%3Db%26c%2F1712345678"
           "&sign=d0ace4c5000af5f73f428e80573939c6"_qs;
}

void TestProtocol::formsInstallServiceAddresses()
{
    QFETCH(QString, title);
    QFETCH(QString, bundleId);
    QFETCH(QString, version);
    QFETCH(QString, httpBase);
    QFETCH(QString, suffix);
    QFETCH(QString, address);
    QCOMPARE(installServiceAddress(u"https://install.example.com"_qs, title, bundleId, version,
                                   httpBase, suffix),
             address);
}
