#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// What a part of a multipart/form-data body says about itself.
struct FormPartHeader
{
    std::string name;        // Content-Disposition's name, empty when none
    std::string fileName;    // its filename, empty when none
    std::string contentType; // the part's Content-Type, empty when none
};

// Reads a multipart/form-data body as it arrives, in pieces of any size: part headers and
// boundaries may be split across pieces anywhere. Each part is announced with its headers, then
// its content is handed over in pieces, never held whole. Lines end with CRLF; a body without
// its closing boundary, a part header that is not "Name: value", or part headers over 16 KiB
// make the body malformed.
class MultipartReader
{
public:
    using PartStart = std::function<bool(const FormPartHeader &)>;
    using PartData = std::function<bool(const char *, std::size_t)>;

    enum class Status
    {
        More,      // give the next piece (or end())
        Done,      // the closing boundary came; whatever follows is ignored
        Malformed, // not a multipart body with this boundary
        Stopped,   // a callback asked to stop
    };

    // The boundary parameter of a "multipart/form-data; boundary=..." content type; none for
    // another type or a missing or empty boundary.
    static std::optional<std::string> boundaryOf(std::string_view contentType);

    MultipartReader(std::string boundary, PartStart partStart, PartData partData);

    // The next piece of the body. Once it gives anything but More, further pieces are ignored.
    Status feed(const char *data, std::size_t size);
    // The body has ended: Done when it was complete, else Malformed (or the earlier outcome).
    Status end();

private:
    enum class State
    {
        Preamble,  // before the first boundary
        Delimiter, // right after a boundary: "--" closes, else padding and CRLF
        Padding,   // spaces or tabs after a boundary, then CRLF
        Headers,   // a part's header lines
        Content,   // a part's content, up to CRLF and the boundary
        Epilogue,  // after the closing boundary
    };

    Status step();
    bool headerLine(std::string_view line);
    void consume(std::size_t count);

    std::string m_dashBoundary;     // "--" boundary
    std::string m_crlfDashBoundary; // CRLF "--" boundary: the end of a part's content
    PartStart m_partStart;
    PartData m_partData;
    State m_state = State::Preamble;
    Status m_outcome = Status::More;
    std::string m_buffer; // received and not yet taken, from m_begin
    std::size_t m_begin = 0;
    std::size_t m_headerBytes = 0;
    std::size_t m_parts = 0;
    FormPartHeader m_header;
};
