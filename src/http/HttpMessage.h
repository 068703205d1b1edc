#pragma once

// What the HTTP layer's parts share about messages beyond the public types: comparing names,
// reading a request's target and request line, and writing an answer's head. Plain std types.

#include "http/HttpServer.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// Whether a and b are the same text but for the case of ASCII letters (header names, schemes,
// header tokens such as "100-continue").
bool sameIgnoringCase(std::string_view a, std::string_view b);

// Fills request.path (percent-decoded, "+" kept) and request.query (as sent) from a request
// target in origin form ("/a%20b?x=1"), absolute form ("http://host/a?x=1"; "/" when it names no
// path) or, when asteriskAllowed, asterisk form ("*"). False when the target is none of these or
// its path holds a bad escape.
bool readTarget(std::string_view target, bool asteriskAllowed, Request &request);

// Whether a request line that failed to parse is well formed but for an HTTP version other than
// 1.0 and 1.1 ("GET / HTTP/2.0"). text starts with the request line.
bool namesOtherVersion(std::string_view text);

// Whether an answer with this status carries a body, and so a Content-Length.
bool answersWithBody(int status);

// The status line and header block of an answer with a body of bodyLength bytes. Content-Length,
// Connection and Date are the layer's; the answer's own are left out, as is Transfer-Encoding.
std::string headerBlock(const Response &response, std::uint64_t bodyLength, bool keepAlive,
                        bool http10);

} // namespace http
