// http_request: one HTTP/1.1 request read from the bytes a connection has
// received, in two steps: its head (the request line and the header
// fields), then the framing of its body (a Content-Length, or chunked).
// Each step says whether the request is whole, still partial, or refused,
// and a refusal comes with its status and a plain-text reason.
//
// The head: empty lines before the request line are skipped; a line ends
// at LF, a CR before it dropped, so a head ends at its first empty line
// whichever the line ends; a CR anywhere else is refused. Header names are
// tokens, compared as the bytes they are without regard to case; a space
// before the colon, a folded line, a NUL in a value are refused. HTTP/1.x
// of any minor version above 0 is read as 1.1, which needs exactly one
// Host; an absolute target (http://host/path) gives its path; a method
// this server does not know is 501, HEAD is read as GET without a body.
// Connection and Transfer-Encoding are token lists.
//
// Used by the serving thread (alpaca/http.cpp) and the fuzz target. Pure:
// no I/O, no clock, no state; any thread. Failure: none here, a request
// that breaks a rule or a limit is described by its refusal.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

constexpr size_t head_max = 8192;     // request line and header lines, bytes (431)
constexpr size_t header_max = 64;     // header lines (431)
constexpr size_t target_max = 2048;   // the request target, bytes (414)
constexpr size_t body_max = 4096;     // a body: no Alpaca call needs more than a few form fields (413)
constexpr size_t framing_max = 1024;  // a chunked body's sizes, extensions, line ends and trailer (413)

using http_params = std::vector<std::pair<std::string, std::string>>;

struct http_request {
    std::string method;  // as sent (case-sensitive); HEAD is given as GET
    std::string path;    // the target up to '?', as sent (of an absolute target, its path)
    std::string query;   // after '?', not decoded
    http_params headers; // names as sent
    std::string body;    // decoded from its framing
    double arrived = 0;  // when it was whole (dtime(), set by the front)
};

enum http_progress { http_partial, http_whole, http_refused };

struct http_head {
    http_progress progress = http_partial;
    int status = 0;           // refused: the reply's status
    std::string why;          // refused: its reason
    size_t length = 0;        // whole: the head's bytes, its end (and the empty lines before it) included
    http_request request;     // whole: all but the body
    bool head_only = false;   // a HEAD: answered as a GET, without the body
    bool keep_alive = true;   // the connection stays open after the reply
    bool continues = false;   // Expect: 100-continue (HTTP/1.1)
    bool chunked = false;     // Transfer-Encoding: chunked
    size_t content_length = 0;
};

struct http_body {
    http_progress progress = http_partial;
    int status = 0;
    std::string why;
    size_t length = 0;  // whole: the bytes it took, its framing included
    std::string body;   // whole: the body decoded
};

// The head at the start of in.
http_head http_read_head(std::string_view in);

// The body of the request whose head is head, at the start of in (what
// follows the head).
http_body http_frame_body(const http_head &head, std::string_view in);

// Whether a and b are the same name, ASCII letters of either case alike.
bool http_same_name(std::string_view a, std::string_view b);

// An application/x-www-form-urlencoded text (a query or a body) decoded:
// '+' is a space, %XX a byte (kept as it is when not two hex digits).
// Names and values may hold any bytes, valid UTF-8 or not.
http_params http_form(const std::string &text);
