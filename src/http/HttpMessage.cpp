// The plain parts of the HTTP layer: requests and their targets, answers and their header block,
// reason phrases, percent-decoding and the handler's defaults.

#include "http/HttpMessage.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace http {

namespace {

// Folds only ASCII A to Z, so the result never depends on the C locale; any other byte, including
// bytes of UTF-8 sequences, is returned unchanged.
char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Header text without the characters that would end the line or the block early.
std::string cleanHeaderText(std::string_view text)
{
    // Drops CR, LF and NUL rather than replacing them, so a value such as "a\r\nX: y" becomes "aX:
    // y" and cannot start a new header line or end the block.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\0')
            out.push_back(c);
    }
    return out;
}

std::string httpDate()
{
    // The modulo on tm_wday and tm_mon keeps both table indexes in range even if gmtime_r leaves
    // tm in an unexpected state.
    static constexpr const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[40];
    // Builds the fixed-width GMT form "Day, DD Mon YYYY HH:MM:SS GMT", which takes 29 characters
    // and fits the 40-byte buffer.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                  tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

// Returns -1 for any character that is not a hex digit, so callers can test both digits of an
// escape together.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    // Comparing sizes first avoids reading past the end of b in std::equal.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerAscii(x) == lowerAscii(y);
           });
}

std::string_view Request::header(std::string_view name) const
{
    // Returns the first header whose name matches in any letter case; an absent header and one
    // with an empty value both give an empty view.
    for (const Header &h : headers) {
        if (sameIgnoringCase(h.name, name))
            return h.value;
    }
    return {};
}

std::optional<std::string> Request::queryValue(std::string_view name) const
{
    std::string_view rest = query;
    // Walks the '&'-separated pairs in order and returns the first whose decoded key equals name.
    // For "x=1&y=a%20b" and name "y" the result is "a b"; a pair whose key fails to decode is
    // skipped, and an empty query gives nullopt.
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        const std::optional<std::string> key = percentDecode(pair.substr(0, eq), true);
        if (!key || *key != name)
            continue;
        // A bare key such as "flag" in "flag&x=1" counts as present with an empty value, unlike a
        // missing key, which gives nullopt.
        if (eq == std::string_view::npos)
            return std::string{};
        return percentDecode(pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

void Response::setHeader(std::string name, std::string value)
{
    // Replaces the value of the first header matching in any letter case and keeps its position;
    // only a new name is appended, so repeated calls never duplicate a header.
    for (Header &h : headers) {
        if (sameIgnoringCase(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::move(name), std::move(value)});
}

bool readTarget(std::string_view target, bool asteriskAllowed, Request &request)
{
    bool absolute = false;
    // An absolute-form target ("http://host/path?q") names its path after the authority.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() &&
            sameIgnoringCase(target.substr(0, scheme.size()), scheme)) {
            const std::size_t end = target.find_first_of("/?", scheme.size());
            target = end == std::string_view::npos ? std::string_view() : target.substr(end);
            absolute = true;
            break;
        }
    }
    const std::size_t mark = target.find('?');
    std::string_view pathPart = target.substr(0, mark);
    if (absolute && pathPart.empty())
        pathPart = "/";
    // The leading '/' is checked on the raw pathPart, not on the decoded path, so "%2Fa" is
    // rejected even though it decodes to "/a".
    const std::optional<std::string> path = percentDecode(pathPart, false);
    if (mark != std::string_view::npos)
        request.query = std::string(target.substr(mark + 1));
    // "*" is accepted only as the whole target and only when the caller allows it; the path then
    // becomes "*" rather than a decoded path.
    const bool asterisk = asteriskAllowed && target == "*";
    if (!asterisk && (!path || pathPart.empty() || pathPart.front() != '/'))
        return false;
    request.path = asterisk ? std::string("*") : *path;
    return true;
}

bool namesOtherVersion(std::string_view text)
{
    // Only the last space-separated token of the first line is checked, and it must be exactly
    // "HTTP/" followed by digit, '.', digit. For "GET / HTTP/2.0" the result is true; for "GET /
    // HTTP/10.0" it is false.
    const std::string_view line = text.substr(0, text.find("\r\n"));
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos)
        return false;
    const std::string_view version = line.substr(space + 1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) &&
           version[6] == '.' && digit(version[7]);
}

bool answersWithBody(int status)
{
    // Informational (1xx), 204 and 304 answers carry no body, so headerBlock writes no
    // Content-Length for them.
    return status >= 200 && status != 204 && status != 304;
}

std::string headerBlock(const Response &response, std::uint64_t bodyLength, bool keepAlive,
                        bool http10)
{
    int status = response.status;
    // A status outside three digits would break the status line, so it becomes 500 and takes 500's
    // reason phrase.
    if (status < 100 || status > 999)
        status = 500;
    std::string out = "HTTP/1.1 " + std::to_string(status) + ' ';
    out += response.reason.empty() ? std::string(reasonPhrase(status))
                                   : cleanHeaderText(response.reason);
    out += "\r\n";
    for (const Header &h : response.headers) {
        // These four headers are always written by this function from its own arguments, so any
        // copy the handler set is dropped to avoid conflicting values.
        if (sameIgnoringCase(h.name, "Content-Length") || sameIgnoringCase(h.name, "Connection") ||
            sameIgnoringCase(h.name, "Date") || sameIgnoringCase(h.name, "Transfer-Encoding"))
            continue;
        const std::string name = cleanHeaderText(h.name);
        // A name made entirely of CR, LF or NUL is skipped, because writing it would produce a
        // line starting with ": ".
        if (name.empty())
            continue;
        out += name;
        out += ": ";
        out += cleanHeaderText(h.value);
        out += "\r\n";
    }
    out += "Date: " + httpDate() + "\r\n";
    if (answersWithBody(status))
        out += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
    // HTTP/1.1 clients assume keep-alive, so it is stated only for HTTP/1.0 clients, whose default
    // is to close.
    if (!keepAlive)
        out += "Connection: close\r\n";
    else if (http10)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

BodyMode Handler::bodyMode(const Request &) const
{
    return BodyMode::Buffered;
}

void Handler::refuse(const Request *, Refusal refusal, Response &response) const
{
    // The fallback text covers any Refusal value not listed in the switch. The status is left as
    // the caller set it.
    const char *text = "request refused";
    switch (refusal) {
    case Refusal::Malformed:
        text = "malformed request";
        break;
    case Refusal::TooLarge:
        text = "request too large";
        break;
    case Refusal::Busy:
        text = "server busy";
        break;
    case Refusal::Unsupported:
        text = "not supported";
        break;
    }
    response.setHeader("Content-Type", "application/json");
    response.body = std::string("{\"error\":\"") + text + "\"}";
}

std::string_view reasonPhrase(int status)
{
    // Statuses not listed give "Unknown", so a custom reason should be set for them.
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 422:
        return "Unprocessable Entity";
    case 425:
        return "Too Early";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape needs two characters after '%': for "%4" i + 2 equals the size and
            // decoding fails, while "%41" decodes to 'A'.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace http
