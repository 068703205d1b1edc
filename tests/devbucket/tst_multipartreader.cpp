// The devbucket's streaming multipart/form-data reader, fed bodies in pieces of every shape.

#include "MultipartReader.h"

#include <QTest>

namespace {

// One part as the test reads it back from the reader. The defaulted equality compares all four
// fields in order, so a whole list of parts can be checked against the expected list in one
// comparison.
struct Part
{
    QByteArray name;
    QByteArray fileName;
    QByteArray contentType;
    QByteArray content;

    bool operator==(const Part &) const = default;
};

using Parts = QList<Part>;
using Status = MultipartReader::Status;

// Gives a readable status name for failure messages. "?" covers any value outside the four named
// cases.
const char *statusName(Status status)
{
    switch (status) {
    case Status::More:
        return "More";
    case Status::Done:
        return "Done";
    case Status::Malformed:
        return "Malformed";
    case Status::Stopped:
        return "Stopped";
    }
    return "?";
}

// What a reader made of a body given in the pieces the cuts make: the parts and the outcome.
struct Outcome
{
    Parts parts;
    Status status = Status::More;
};

// Feeds the body in pieces that end at each cut, then feeds the rest, then calls end(). For a
// 10-byte body with cuts {3, 7}, the pieces are [0,3), [3,7) and [7,10). The cuts must rise and
// stay within 0..size, because a piece's size is the difference of two offsets. A cut at 0 or at
// the body's size feeds an empty piece.
Outcome read(const QByteArray &boundary, const QByteArray &body, const QList<qsizetype> &cuts)
{
    Outcome outcome;
    MultipartReader reader(
        boundary.toStdString(),
        [&](const FormPartHeader &header) {
            // Each header starts a new part with empty content. The data calls that follow fill in
            // that content.
            outcome.parts.append({QByteArray::fromStdString(header.name),
                                  QByteArray::fromStdString(header.fileName),
                                  QByteArray::fromStdString(header.contentType),
                                  {}});
            return true;
        },
        [&](const char *data, std::size_t size) {
            // Returning false stops the reader. A data call with no bytes, or one that comes
            // before any header, therefore ends as Stopped and fails the Done check in
            // splitAnywhere.
            if (size == 0 || outcome.parts.isEmpty())
                return false; // never called empty, never before a part
            // Content gathers across calls, so however the body was cut, the pieces join back into
            // the whole content.
            outcome.parts.last().content.append(data, static_cast<qsizetype>(size));
            return true;
        });
    qsizetype from = 0;
    for (const qsizetype cut : cuts) {
        // Each feed's status is overwritten. Only the outcome of end() is kept and judged.
        outcome.status = reader.feed(body.constData() + from, static_cast<std::size_t>(cut - from));
        from = cut;
    }
    outcome.status =
        reader.feed(body.constData() + from, static_cast<std::size_t>(body.size() - from));
    outcome.status = reader.end();
    return outcome;
}

// Builds a well-formed body for the given parts. Each part has a delimiter line, a
// Content-Disposition line with an optional filename, an optional Content-Type line, a blank line,
// the content and a CRLF. The body ends with the closing delimiter. Values are inserted exactly as
// given.
QByteArray formBody(const QByteArray &boundary, const Parts &parts)
{
    QByteArray body;
    for (const Part &part : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + '"';
        if (!part.fileName.isEmpty())
            body += "; filename=\"" + part.fileName + '"';
        body += "\r\n";
        if (!part.contentType.isEmpty())
            body += "Content-Type: " + part.contentType + "\r\n";
        // The CRLF after the content belongs to the next delimiter, not to the content. This is
        // why content that itself ends in "\r" or "\r\n" tests where the reader places the line
        // break.
        body += "\r\n" + part.content + "\r\n";
    }
    // With boundary "xYz", the body ends in "--xYz--\r\n".
    return body + "--" + boundary + "--\r\n";
}

} // namespace

class TestMultipartReader : public QObject
{
    Q_OBJECT

private slots:
    void splitAnywhere_data();
    void splitAnywhere();
    void malformed_data();
    void malformed();
    void callbacksStopTheReading();
    void contentStreamsAsItArrives();
    void boundaryOfContentType_data();
    void boundaryOfContentType();
};

// Each row is a body that splitAnywhere reads with boundary "xYz". The reader must produce exactly
// the listed parts and finish as Done.
void TestMultipartReader::splitAnywhere_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Parts>("parts");

    const QByteArray b = "xYz";
    // Content that nearly holds the boundary, and a line break right before the real one.
    const Parts upload{{"token", {}, {}, "AK:sig:policy"},
                       {"key", {}, {}, "a\r\n--xY\r\n-xYz\r\n"},
                       {"file", "say \"hi\".bin", "application/octet-stream", "\r\n\r\nbytes\r"}};
    QTest::newRow("fields and a file") << formBody(b, upload) << upload;
    // The preamble before the first delimiter and the epilogue after the closing one must be
    // skipped, including the epilogue's "--xYz".
    QTest::newRow("preamble and epilogue")
        << "ignored preamble\r\n" + formBody(b, upload) + "epilogue --xYz\r\n"
        << upload;
    // A part with no content must still appear once, with empty content, and must not swallow the
    // next part.
    const Parts empty{{"empty", {}, {}, {}}, {"file", "e", "text/plain", {}}};
    QTest::newRow("empty contents") << formBody(b, empty) << empty;
    QTest::newRow("no closing line break")
        << formBody(b, upload).chopped(2) << upload; // "--xYz--" ends the body
    // This row covers several cases at once: space and tab padding after the boundary, lower-case
    // header names, a mixed-case "Form-Data", an unquoted name, an unknown header, a Content-Type
    // with no space after its colon, and a second part with no headers. The second part therefore
    // comes back with empty name, filename and type.
    QTest::newRow("padding after boundaries, other headers, odd case")
        << QByteArray("--xYz \t\r\ncontent-disposition: Form-Data; name=a; filename=\"f\"\r\n"
                      "X-Other: 1\r\ncontent-type:text/plain\r\n\r\nA\r\n--xYz\r\n\r\nB\r\n"
                      "--xYz--")
        << Parts{{"a", "f", "text/plain", "A"}, {{}, {}, {}, "B"}};
}

// Reads each body whole, then with one cut at every offset from 0 to size, then one byte at a
// time. A 100-byte body gives 1 + 101 + 1 = 103 reads, and each one must give Done and identical
// parts.
void TestMultipartReader::splitAnywhere()
{
    QFETCH(QByteArray, body);
    QFETCH(Parts, parts);

    const auto check = [&](const QList<qsizetype> &cuts, const QByteArray &label) {
        const Outcome outcome = read("xYz", body, cuts);
        QVERIFY2(outcome.status == Status::Done,
                 QByteArray(label + ": " + statusName(outcome.status)).constData());
        QVERIFY2(outcome.parts == parts, label.constData());
    };
    check({}, "whole");
    for (qsizetype at = 0; at <= body.size(); ++at)
        check({at}, "cut at " + QByteArray::number(at));
    QList<qsizetype> everyByte;
    // Cuts at 1..size-1 split the body into size pieces of one byte each. No cut is needed at 0 or
    // at size.
    for (qsizetype at = 1; at < body.size(); ++at)
        everyByte.append(at);
    check(everyByte, "byte by byte");
}

// Every row must end as Malformed no matter where malformed() cuts it.
void TestMultipartReader::malformed_data()
{
    QTest::addColumn<QByteArray>("body");

    const QByteArray complete = formBody("xYz", {{"token", {}, {}, "t"}, {"file", "f", {}, "x"}});
    QTest::newRow("empty body") << QByteArray();
    QTest::newRow("no boundary at all") << QByteArray("token=abc&key=def");
    // The search string "\r\n\r\nx" is 5 bytes long and occurs only before the file part's content
    // "x". Adding 5 ends the body right after that "x", before any delimiter.
    QTest::newRow("cut in a part's content") << complete.left(complete.indexOf("\r\n\r\nx") + 5);
    QTest::newRow("cut in a part's headers") << complete.left(complete.indexOf("name=\"file"));
    // The body ends at "--xYz" with neither "--" nor a line break after it, so it is not known
    // whether another part follows.
    QTest::newRow("cut after a boundary") << complete.left(complete.lastIndexOf("--xYz") + 5);
    QTest::newRow("line breaks without CR") << QByteArray(complete).replace("\r\n", "\n");
    // The first delimiter opens the body without a CRLF in front, so only the delimiter between
    // the two parts becomes "--xYzW".
    QTest::newRow("boundary followed by other text")
        << QByteArray(complete).replace("\r\n--xYz\r\nContent", "\r\n--xYzW\r\nContent");
    QTest::newRow("header line without a colon")
        << QByteArray(complete).replace("Content-Disposition:", "Content-Disposition");
    QTest::newRow("not form-data")
        << QByteArray(complete).replace("form-data; name=\"file", "attachment; name=\"file");
    // A parameter name with no "=value" after it must be rejected, even when a valid parameter
    // follows.
    QTest::newRow("parameter without a value")
        << QByteArray(complete).replace("; filename=\"f\"", "; filename; x=\"f\"");
    QTest::newRow("unterminated quote")
        << QByteArray(complete).replace("filename=\"f\"", "filename=\"f");
    // A closing delimiter with no part before it is not accepted as an empty form.
    QTest::newRow("closing boundary without a part") << QByteArray("--xYz--\r\n");
    // Inserts a 17000-byte header line into the file part, which makes its header block longer
    // than 16 KiB (16384 bytes).
    QTest::newRow("part headers over 16 KiB") << QByteArray(complete).replace(
        "\r\n\r\nx", "\r\nX-Long: " + QByteArray(17000, 'a') + "\r\n\r\nx");
}

// Steps through cuts of size/64 bytes, but at least 1 byte. Bodies under 128 bytes are therefore
// cut at every offset. A 17200-byte body is cut every 268 bytes, which gives 65 reads.
void TestMultipartReader::malformed()
{
    QFETCH(QByteArray, body);
    for (qsizetype at = 0; at <= body.size(); at += std::max<qsizetype>(1, body.size() / 64)) {
        const Outcome outcome = read("xYz", body, {at});
        QVERIFY2(outcome.status == Status::Malformed,
                 QByteArray("cut at " + QByteArray::number(at) + ": " + statusName(outcome.status))
                     .constData());
    }
}

// Once a callback returns false, the status stays Stopped for later feeds and for end().
void TestMultipartReader::callbacksStopTheReading()
{
    const QByteArray body = formBody("b", {{"one", {}, {}, "1"}, {"two", {}, {}, "2"}});
    int starts = 0;
    // The first header call gives ++starts == 1, which is not > 1, so the callback refuses the
    // first part. starts staying at 1 shows that no later header was reported.
    MultipartReader refusesParts(
        "b", [&](const FormPartHeader &) { return ++starts > 1; },
        [](const char *, std::size_t) { return true; });
    QCOMPARE(refusesParts.feed(body.constData(), static_cast<std::size_t>(body.size())),
             Status::Stopped);
    // Bytes fed after the stop still get Stopped back.
    QCOMPARE(refusesParts.feed("more", 4), Status::Stopped);
    QCOMPARE(refusesParts.end(), Status::Stopped);
    QCOMPARE(starts, 1);

    int pieces = 0;
    // The data callback refuses its first piece. pieces staying at 1 shows that no more content
    // was delivered after the refusal.
    MultipartReader refusesData(
        "b", [](const FormPartHeader &) { return true; },
        [&](const char *, std::size_t) { return ++pieces > 1; });
    QCOMPARE(refusesData.feed(body.constData(), static_cast<std::size_t>(body.size())),
             Status::Stopped);
    QCOMPARE(refusesData.end(), Status::Stopped);
    QCOMPARE(pieces, 1);
}

// Checks that content is handed over as it arrives rather than held until the delimiter shows.
void TestMultipartReader::contentStreamsAsItArrives()
{
    // A large file is handed over as it comes: never more than a boundary's length held back.
    const QByteArray boundary = "----plumex-boundary-0123456789";
    const QByteArray head =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n";
    qsizetype delivered = 0;
    MultipartReader reader(
        boundary.toStdString(), [](const FormPartHeader &) { return true; },
        [&](const char *, std::size_t size) {
            delivered += static_cast<qsizetype>(size);
            return true;
        });
    QCOMPARE(reader.feed(head.constData(), static_cast<std::size_t>(head.size())), Status::More);
    // Every byte is '\r', and each one could start "\r\n--boundary". The reader must still release
    // bytes that can no longer begin a delimiter. 128 pieces of 64 KiB make 8 MiB.
    const QByteArray piece(64 * 1024, '\r');
    qsizetype sent = 0;
    for (int i = 0; i < 128; ++i) {
        QCOMPARE(reader.feed(piece.constData(), static_cast<std::size_t>(piece.size())),
                 Status::More);
        sent += piece.size();
        // The boundary here is 30 bytes, so at most 33 bytes may be held back: the "\r\n--" prefix
        // plus the boundary, minus one byte.
        QVERIFY(sent - delivered < boundary.size() + 4);
    }
    // The leading CRLF belongs to the delimiter, so the content delivered must equal exactly the
    // bytes sent.
    const QByteArray tail = "\r\n--" + boundary + "--\r\n";
    QCOMPARE(reader.feed(tail.constData(), static_cast<std::size_t>(tail.size())), Status::Done);
    QCOMPARE(delivered, sent);
}

// Each row pairs a Content-Type value with the boundary boundaryOf must extract. A null QByteArray
// means no boundary is expected.
void TestMultipartReader::boundaryOfContentType_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("boundary"); // null: none

    QTest::newRow("plain") << QByteArray("multipart/form-data; boundary=abc") << QByteArray("abc");
    // Quotes are removed, and a space and a colon inside them are kept.
    QTest::newRow("quoted, with a space")
        << QByteArray("multipart/form-data; boundary=\"a b:c\"") << QByteArray("a b:c");
    // The media type and the parameter name match regardless of case. The value "--x--" is
    // returned unchanged.
    QTest::newRow("other parameters, odd case")
        << QByteArray("Multipart/Form-Data; charset=utf-8; BOUNDARY=--x--; foo=bar")
        << QByteArray("--x--");
    // Only multipart/form-data yields a boundary. Other multipart subtypes do not.
    QTest::newRow("multipart/mixed") << QByteArray("multipart/mixed; boundary=abc") << QByteArray();
    QTest::newRow("no boundary") << QByteArray("multipart/form-data") << QByteArray();
    QTest::newRow("empty boundary") << QByteArray("multipart/form-data; boundary=") << QByteArray();
    // A 201-character boundary is refused, as the row name's limit of 200 sets.
    QTest::newRow("boundary over 200 characters")
        << "multipart/form-data; boundary=" + QByteArray(201, 'b') << QByteArray();
    QTest::newRow("not multipart") << QByteArray("application/json") << QByteArray();
}

// A null QByteArray stands for "expect none". The literal rows are never null, even though their
// text is checked as well.
void TestMultipartReader::boundaryOfContentType()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, boundary);
    const auto found = MultipartReader::boundaryOf(contentType.toStdString());
    QCOMPARE(found.has_value(), !boundary.isNull());
    if (found)
        QCOMPARE(QByteArray::fromStdString(*found), boundary);
}

QTEST_GUILESS_MAIN(TestMultipartReader)
#include "tst_multipartreader.moc"
