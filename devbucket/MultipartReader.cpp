/*
 * Parses multipart/form-data incrementally. feed appends each chunk to a buffer, and step runs a
 * state machine over the unread bytes: preamble, delimiter, padding, headers, content and
 * epilogue. partStart is called when a part's headers end, and partData receives content bytes as
 * soon as they cannot be the start of the next boundary. m_begin marks how far the buffer has been
 * consumed; feed erases that prefix before appending, so the buffer never holds the whole body.
 * Once the outcome is Done, Malformed or Stopped, it no longer changes. end() turns a body that
 * never reached its closing boundary into Malformed.
 */
#include "MultipartReader.h"

#include <algorithm>
#include <cctype>

namespace {

// Counted over one part's header lines including their CRLFs; passing it, even before a line ends,
// makes the form malformed.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024; // one part's header lines together
constexpr std::size_t kMaxBoundary = 200;          // 70 by the rules; some clients go further
constexpr std::string_view kCrlf = "\r\n";

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The parameters of a header value such as `form-data; name="a"; filename="b c"`: the text
// before the first ";" goes to *first, then each name and value in turn. A quoted value ends at
// the first quote followed by nothing but blanks before ";" or the end, so a filename holding a
// quote stays whole; quoted text is taken as it is (browsers escape nothing in it). False when
// a parameter has no "=" or a quoted value does not end.
bool forEachParameter(std::string_view value, std::string_view *first,
                      const std::function<void(std::string_view, std::string_view)> &parameter)
{
    // Example: `form-data; name="a"; filename="b;c"` gives first "form-data", then name "a" and
    // filename "b;c". The quote before ";c" is followed by "c", so it does not close the value.
    std::size_t semicolon = value.find(';');
    *first = trimmed(value.substr(0, semicolon));
    while (semicolon != std::string_view::npos) {
        value.remove_prefix(semicolon + 1);
        if (trimmed(value).empty())
            return true; // a trailing ";"
        const std::size_t equals = value.find('=');
        // An "=" found only past the next ";" belongs to a later parameter, so "x; b; c=1" fails
        // at b.
        if (equals == std::string_view::npos || equals > value.find(';'))
            return false;
        const std::string_view name = trimmed(value.substr(0, equals));
        std::string_view rest = value.substr(equals + 1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        std::string_view parameterValue;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t close = 1;
            for (; close < rest.size(); ++close) {
                if (rest[close] != '"')
                    continue;
                const std::string_view after = trimmed(rest.substr(close + 1));
                if (after.empty() || after.front() == ';')
                    break;
            }
            if (close >= rest.size())
                return false;
            parameterValue = rest.substr(1, close - 1);
            rest.remove_prefix(close + 1);
        } else {
            // An unquoted value runs to the next ";" and is trimmed of blanks.
            parameterValue = trimmed(rest.substr(0, rest.find(';')));
        }
        parameter(name, parameterValue);
        // Searched after the value, so a ";" inside a quoted value has already been passed.
        semicolon = rest.find(';');
        value = rest;
    }
    return true;
}

} // namespace

std::optional<std::string> MultipartReader::boundaryOf(std::string_view contentType)
{
    std::string_view type;
    std::optional<std::string> boundary;
    const bool wellFormed =
        forEachParameter(contentType, &type, [&](std::string_view name, std::string_view value) {
            // The first boundary parameter wins. Names and the media type are compared ignoring
            // case; the boundary value keeps its case.
            if (!boundary && equalsIgnoringCase(name, "boundary"))
                boundary = std::string(value);
        });
    if (!wellFormed || !equalsIgnoringCase(type, "multipart/form-data") || !boundary ||
        boundary->empty() || boundary->size() > kMaxBoundary)
        return std::nullopt;
    return boundary;
}

// The first boundary may open the body without a CRLF before it. Later ones are searched with the
// CRLF in front, so that CRLF is never handed out as content.
MultipartReader::MultipartReader(std::string boundary, PartStart partStart, PartData partData)
    : m_dashBoundary("--" + boundary)
    , m_crlfDashBoundary("\r\n--" + boundary)
    , m_partStart(std::move(partStart))
    , m_partData(std::move(partData))
{
}

MultipartReader::Status MultipartReader::feed(const char *data, std::size_t size)
{
    if (m_outcome != Status::More)
        return m_outcome;
    // The consumed prefix is erased here rather than in consume, so the string views taken inside
    // step stay valid during a pass.
    m_buffer.erase(0, m_begin);
    m_begin = 0;
    m_buffer.append(data, size);
    m_outcome = step();
    return m_outcome;
}

MultipartReader::Status MultipartReader::end()
{
    // Only the Epilogue state, which is reached after the closing "--", counts as complete; ending
    // anywhere else is Malformed.
    if (m_outcome == Status::More)
        m_outcome = m_state == State::Epilogue ? Status::Done : Status::Malformed;
    return m_outcome;
}

void MultipartReader::consume(std::size_t count)
{
    m_begin += count;
}

bool MultipartReader::headerLine(std::string_view line)
{
    const std::size_t colon = line.find(':');
    // A line without a name, or one starting with a blank, is refused.
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
        line.front() == '\t')
        return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Type")) {
        m_header.contentType = std::string(value);
    } else if (equalsIgnoringCase(name, "Content-Disposition")) {
        std::string_view disposition;
        const bool wellFormed = forEachParameter(
            value, &disposition, [this](std::string_view parameter, std::string_view text) {
                if (equalsIgnoringCase(parameter, "name"))
                    m_header.name = std::string(text);
                else if (equalsIgnoringCase(parameter, "filename"))
                    m_header.fileName = std::string(text);
            });
        // Content-Disposition must be form-data with well-formed parameters. Another header of the
        // same name overwrites the values from an earlier one.
        return wellFormed && equalsIgnoringCase(disposition, "form-data");
    }
    return true; // other headers are allowed and ignored
}

MultipartReader::Status MultipartReader::step()
{
    for (;;) {
        const std::string_view pending = std::string_view(m_buffer).substr(m_begin);
        switch (m_state) {
        case State::Preamble: {
            const std::size_t at = pending.find(m_dashBoundary);
            if (at == std::string_view::npos) {
                // Only a tail that may begin the boundary is worth keeping.
                consume(pending.size() - std::min(pending.size(), m_dashBoundary.size() - 1));
                return Status::More;
            }
            consume(at + m_dashBoundary.size());
            m_state = State::Delimiter;
            break;
        }
        case State::Delimiter:
            // A lone "-" may be the first half of the closing "--", so it waits for more bytes.
            if (pending.empty() || pending == "-")
                return Status::More;
            if (pending.starts_with("--")) {
                // A closing boundary before any part makes the form malformed.
                if (m_parts == 0)
                    return Status::Malformed; // a form has at least one part
                // Anything after the closing delimiter is discarded.
                consume(pending.size());
                m_state = State::Epilogue;
                return Status::Done;
            }
            m_state = State::Padding;
            break;
        case State::Padding: {
            // Blanks between a boundary and its CRLF are skipped.
            const std::size_t text = pending.find_first_not_of(" \t");
            if (text == std::string_view::npos) {
                consume(pending.size());
                return Status::More;
            }
            consume(text);
            const std::string_view rest = pending.substr(text);
            // A lone "\r" may be completed by the next chunk; any other single byte cannot start a
            // CRLF.
            if (rest.size() < kCrlf.size())
                return rest.front() == '\r' ? Status::More : Status::Malformed;
            if (!rest.starts_with(kCrlf))
                return Status::Malformed;
            consume(kCrlf.size());
            // Reset for each part, so a header from the previous part does not carry over.
            m_header = FormPartHeader();
            m_headerBytes = 0;
            m_state = State::Headers;
            break;
        }
        case State::Headers: {
            const std::size_t lineEnd = pending.find(kCrlf);
            if (lineEnd == std::string_view::npos)
                return m_headerBytes + pending.size() > kMaxHeaderBytes ? Status::Malformed
                                                                        : Status::More;
            m_headerBytes += lineEnd + kCrlf.size();
            if (m_headerBytes > kMaxHeaderBytes)
                return Status::Malformed;
            // An empty line ends the headers. The part is counted before partStart runs, and a
            // false from partStart stops the parse.
            if (lineEnd == 0) {
                consume(kCrlf.size());
                ++m_parts;
                m_state = State::Content;
                if (!m_partStart(m_header))
                    return Status::Stopped;
                break;
            }
            if (!headerLine(pending.substr(0, lineEnd)))
                return Status::Malformed;
            consume(lineEnd + kCrlf.size());
            break;
        }
        case State::Content: {
            const std::size_t at = pending.find(m_crlfDashBoundary);
            // Without the boundary, all but a tail that may begin it is content.
            const std::size_t content =
                at != std::string_view::npos
                    ? at
                    : pending.size() - std::min(pending.size(), m_crlfDashBoundary.size() - 1);
            // A part's content can arrive over many partData calls, at most one per pass through
            // this state.
            if (content > 0 && !m_partData(pending.data(), content))
                return Status::Stopped;
            consume(content);
            if (at == std::string_view::npos)
                return Status::More;
            // The CRLF before the boundary is consumed with it and never reaches partData.
            consume(m_crlfDashBoundary.size());
            m_state = State::Delimiter;
            break;
        }
        // Bytes fed after completion would be dropped here, but feed already returns the fixed
        // outcome before step runs.
        case State::Epilogue:
            consume(pending.size());
            return Status::Done;
        }
    }
}
