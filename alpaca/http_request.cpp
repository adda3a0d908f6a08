// http_request: the reading of a request's head and the framing of its body.
#include "alpaca/http_request.h"

#include <algorithm>
#include <cstdint>

// Letters, digits and the punctuation HTTP allows in a token; a byte of 0x80 or more is in neither
// set, so it is refused whatever the locale.
static bool token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Method names and header names both pass through here; an empty text is no token, although all_of
// alone would accept it.
static bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

// Folds only ASCII A to Z, independent of the locale. The sizes are compared first because
// std::equal reads b for as long as a lasts.
bool http_same_name(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

// A text from a request, for a reason: at most 60 bytes, each byte that is
// not printable ASCII as '?'.
static std::string shown(std::string_view s) {
    // substr shortens its count to what s holds, so a short text comes through whole.
    std::string out(s.substr(0, 60));
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return out;
}

// The result is a view into s, valid as long as the text behind it. A text of blanks only gives an
// empty view, since there is then no first or last character to cut at.
static std::string_view trimmed(std::string_view s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string_view::npos ? std::string_view() : s.substr(a, b - a + 1);
}

// The items of a comma-separated list, each trimmed, empty ones left out.
static std::vector<std::string_view> items(std::string_view list) {
    std::vector<std::string_view> out;
    // Each round takes the text up to the next comma: "gzip, , chunked" gives "gzip" and
    // "chunked". Without a comma the rest is the last item and the list becomes empty, which ends
    // the loop.
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = trimmed(list.substr(0, comma));
        if (!item.empty()) out.push_back(item);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return out;
}

// Lines of in from at: each ends at LF, a CR right before it is not part of
// it, and a CR anywhere else is refused.
enum line_outcome { line_whole, line_partial, line_bare_cr };

// *at moves past the line only when it is whole. For a partial line *line still gets what has
// come, so that the caller can refuse one already too long instead of waiting for its end.
static line_outcome next_line(std::string_view in, size_t *at, std::string_view *line) {
    size_t nl = in.find('\n', *at);
    std::string_view text = in.substr(*at, nl == std::string_view::npos ? std::string_view::npos : nl - *at);
    size_t cr = text.find('\r');
    // A CR as the last byte is let through even without an LF, because the LF may be in the next
    // read: "GET\r" is partial, "GE\rT" is refused.
    if (cr != std::string_view::npos && cr + 1 != text.size()) return line_bare_cr;
    if (nl == std::string_view::npos) {
        *line = text;
        return line_partial;
    }
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    *line = text;
    *at = nl + 1;
    return line_whole;
}

// A head's or a body's refusal: the reply's status and its reason.
template <class Outcome = http_head>
static Outcome refused(int status, std::string why) {
    // Works for http_head and http_body alike, as both carry progress, status and why; every other
    // field keeps its default.
    Outcome o;
    o.progress = http_refused;
    o.status = status;
    o.why = std::move(why);
    return o;
}

static const std::string bare_cr = "a CR in the request that does not end a line";

// A header line's fault (the reason for a 400), or empty; *name and
// *value are its parts when it has none.
static std::string field_fault(std::string_view line, std::string_view *name, std::string_view *value) {
    // line must not be empty: http_read_head() and chunked() both stop at the empty line before
    // they call this.
    if (line[0] == ' ' || line[0] == '\t')
        return "the header line '" + shown(line) + "' continues the one before it (folding is not allowed)";
    // The first colon divides the line, so "Host: a:80" has the name "Host" and the value "a:80".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return "the header line '" + shown(line) + "' is not NAME: VALUE";
    *name = line.substr(0, colon);
    // is_token() below would refuse this name too; the separate test gives the client the exact
    // reason.
    if (name->back() == ' ' || name->back() == '\t')
        return "the header line '" + shown(line) + "' has whitespace before its colon";
    if (!is_token(*name)) return "the header name '" + shown(*name) + "' holds a character not allowed in it";
    *value = trimmed(line.substr(colon + 1));
    if (value->find('\0') != std::string_view::npos) return "the header " + shown(*name) + " holds a NUL byte";
    return "";
}

// Wider than a token, to let through a port's colon and the brackets of an IPv6 address; a slash,
// a space or an @ is still refused.
static bool host_char(unsigned char c) {
    return token_char(c) || std::string_view(".:[]()!$&',;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The methods this server knows of: those of HTTP itself. GET, HEAD and PUT
// are answered; the others get 405 from the handler.
static bool known_method(std::string_view m) {
    // Compared with case, as HTTP methods are: "get" is a token but not a known method, and ends
    // in a 501.
    for (std::string_view k : {"GET", "HEAD", "PUT", "POST", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"})
        if (m == k) return true;
    return false;
}

// The request line "METHOD TARGET HTTP/1.x" into h; a refusal, or a head
// still partial (progress) when it is right.
static http_head request_line(std::string_view line, http_head h, bool *http10) {
    // The target is all between the first and the last space. "GET /a b HTTP/1.1" therefore gives
    // the target "/a b", refused below for its space, while "GET /a" has one space only and is
    // refused at once.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2)
        return refused(400, "the request line is not METHOD TARGET HTTP/1.1");
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    if (!is_token(method)) return refused(400, "the method '" + shown(method) + "' is not a token");
    // The size is tested first, so that the fixed positions exist: in "HTTP/1.1" the digits are at
    // 5 and 7 and the dot at 6.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
        version[5] > '9' || version[7] < '0' || version[7] > '9')
        return refused(400, "'" + shown(version) + "' is not an HTTP version");
    // Only the major version decides: "HTTP/2.0" gets 505, and any 1.x but 1.0 is treated as 1.1.
    if (version[5] != '1')
        return refused(505, "this server speaks HTTP/1.1 and 1.0, not " + std::string(version.substr(5)));
    *http10 = version[7] == '0';
    if (target.size() > target_max)
        return refused(414, "the request target is longer than " + std::to_string(target_max) + " bytes");
    if (target.empty() || target.find(' ') != std::string_view::npos)
        return refused(400, "the request target is empty or holds a space");
    // Compared as unsigned, so bytes from 0x80 up pass; with a signed char they would be negative
    // and count as control characters.
    for (char c : target)
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
            return refused(400, "the request target holds a control character");
    // The absolute form (http://host/path?query) is answered by its path.
    bool absolute = false;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() < scheme.size() || !http_same_name(target.substr(0, scheme.size()), scheme)) continue;
        size_t start = target.find_first_of("/?", scheme.size());
        target = start == std::string_view::npos ? "/" : target.substr(start);
        // The path is appended to further down, not assigned: for "?x=1" the part before the
        // question mark is empty, and this "/" remains as the path.
        if (target[0] == '?') h.request.path = "/";
        absolute = true;
        break;
    }
    if (target[0] != '/' && !(absolute && target[0] == '?') && target != "*")
        return refused(400, "the request target is not a path nor an absolute URL");
    // Tested after the target, so an unknown method with a malformed target gets the target's 400
    // or 414, not 501.
    if (!known_method(method)) return refused(501, "the method " + shown(method) + " is not implemented here");
    // A HEAD goes to the handler as a GET; head_only is what later makes the reply leave out its
    // body.
    h.head_only = method == "HEAD";
    h.request.method = h.head_only ? "GET" : std::string(method);
    size_t q = target.find('?');
    // Path and query are stored as sent, percent escapes included. Without a question mark q is
    // npos, and substr takes the whole target.
    h.request.path += target.substr(0, q);
    if (q != std::string_view::npos) h.request.query = target.substr(q + 1);
    return h;
}

// What the header fields say of the connection and the body, into h.
static http_head framing(http_head h, bool http10) {
    size_t hosts = 0, lengths = 0;
    unsigned long long length = 0;  // as sent: wider than a 32-bit size_t
    // These are views into the header values of h, so h must not be moved from, nor its headers
    // changed, while codings is in use.
    std::vector<std::string_view> codings;
    // encoded is kept apart from codings because a Transfer-Encoding with an empty value names no
    // coding, yet must be refused and not taken as absent.
    bool close = false, keep = false, encoded = false;
    for (const auto &[name, value] : h.request.headers) {
        if (http_same_name(name, "Host")) {
            hosts++;
            if (!std::all_of(value.begin(), value.end(), [](char c) { return host_char(static_cast<unsigned char>(c)); }))
                return refused(400, "Host '" + shown(value) + "' is not a host");
        } else if (http_same_name(name, "Content-Length")) {
            // Eighteen digits always fit an unsigned long long, so stoull below cannot throw. The
            // digit test also refuses signs and lists such as "5, 5".
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
                return refused(400, "Content-Length '" + shown(value) + "' is not a number of bytes");
            unsigned long long n = std::stoull(value);
            // lengths++ yields the count before this field: the first length is only stored, and
            // each later one must equal it. A repeated equal length is accepted.
            if (lengths++ && n != length) return refused(400, "two Content-Lengths that differ");
            length = n;
        } else if (http_same_name(name, "Transfer-Encoding")) {
            encoded = true;
            // Codings of several Transfer-Encoding fields join one list in the order sent, as if
            // they had come in a single field.
            for (std::string_view c : items(value)) codings.push_back(c);
        } else if (http_same_name(name, "Connection")) {
            for (std::string_view option : items(value)) {
                close = close || http_same_name(option, "close");
                keep = keep || http_same_name(option, "keep-alive");
            }
        } else if (http_same_name(name, "Expect")) {
            // An HTTP/1.0 client does not know interim replies, so it is never marked for "100
            // Continue".
            h.continues = !http10 && http_same_name(value, "100-continue");
        }
    }
    if (hosts > 1) return refused(400, "the request has more than one Host");
    if (hosts == 0 && !http10) return refused(400, "an HTTP/1.1 request needs a Host");
    // close wins over keep-alive when both are sent. Without either, a 1.1 connection stays open
    // and a 1.0 one ends.
    h.keep_alive = !close && (!http10 || keep);
    if (encoded) {
        if (http10) return refused(400, "Transfer-Encoding in an HTTP/1.0 request");
        // The two could give different ends for the body, and what follows it would then be read
        // as the wrong request.
        if (lengths) return refused(400, "both Content-Length and Transfer-Encoding");
        // Only a final chunked marks where the body ends; with another coding last, its length
        // could not be known.
        if (codings.empty() || !http_same_name(codings.back(), "chunked"))
            return refused(400, "Transfer-Encoding does not end with chunked");
        // "chunked, chunked" breaks the protocol and gets 400; "gzip, chunked" is well formed but
        // not supported, and gets 501 naming gzip.
        if (codings.size() > 1) {
            for (size_t i = 0; i + 1 < codings.size(); i++)
                if (http_same_name(codings[i], "chunked")) return refused(400, "Transfer-Encoding chunked twice");
            return refused(501, "the transfer coding " + shown(codings[0]) + " is not implemented here (chunked is)");
        }
        h.chunked = true;
    }
    // Compared before the cast, so a length too wide for size_t is refused and not cut down to a
    // small one. The refusal comes before the body is awaited.
    if (length > body_max)
        return refused(413, "the body of " + std::to_string(length) + " bytes is longer than " +
                                std::to_string(body_max) + " bytes: no Alpaca call needs more");
    h.content_length = static_cast<size_t>(length);
    return h;
}

// Keeps nothing between calls: while the head is partial, take_request() calls again with the
// longer buffer and it is read from the start, which head_max keeps cheap.
http_head http_read_head(std::string_view in) {
    size_t at = 0;
    // Empty lines before a request are allowed (and skipped).
    while (at < in.size() && (in[at] == '\n' || (in[at] == '\r' && at + 1 < in.size() && in[at + 1] == '\n')))
        at += in[at] == '\n' ? 1 : 2;
    std::vector<std::string_view> lines;
    for (;;) {
        std::string_view line;
        // The limits below are tested on a partial line too, so a client that never ends its line
        // is refused as soon as it passes one.
        line_outcome o = next_line(in, &at, &line);
        if (o == line_bare_cr) return refused(400, bare_cr);
        // The request line holds a target of at most target_max bytes, and
        // the whole head head_max.
        if (lines.empty() && line.size() > target_max + 32)
            return refused(414, "the request target is longer than " + std::to_string(target_max) + " bytes");
        // A partial line leaves at where the line began, so all the bytes received are counted
        // instead.
        if ((o == line_partial ? in.size() : at) > head_max)
            return refused(431, "the request's header is longer than " + std::to_string(head_max) + " bytes");
        if (o == line_partial) return {};
        // Empty lines at the start were skipped above, so at least the request line is in lines
        // when this ends the head, and lines[0] exists.
        if (line.empty()) break;
        lines.push_back(line);
        // The one more is the request line.
        if (lines.size() > header_max + 1)
            return refused(431, "the request has more than " + std::to_string(header_max) + " header lines");
    }
    http_head h;
    bool http10 = false;
    h = request_line(lines[0], std::move(h), &http10);
    if (h.progress == http_refused) return h;
    for (size_t i = 1; i < lines.size(); i++) {
        std::string_view name, value;
        std::string fault = field_fault(lines[i], &name, &value);
        if (!fault.empty()) return refused(400, fault);
        h.request.headers.emplace_back(name, value);
    }
    h = framing(std::move(h), http10);
    if (h.progress == http_refused) return h;
    h.progress = http_whole;
    // Counts the skipped empty lines as well, because dispatch() erases this many bytes from the
    // front of the buffer.
    h.length = at;
    return h;
}

// chunked-body = *( chunk-size [ ext ] CRLF data CRLF ) "0" [ ext ] CRLF
// *( trailer field CRLF ) CRLF, each CRLF a LF too.
static http_body chunked(std::string_view in) {
    // Decoded afresh from the first chunk on each call; a partial outcome drops what was gathered
    // here.
    http_body b;
    size_t at = 0;
    auto too_long = [&] {
        return refused<http_body>(413, "the chunked body is longer than " + std::to_string(body_max) +
                                     " bytes, or its framing than " + std::to_string(framing_max));
    };
    // Not all there yet: all of in is the body so far.
    auto partial = [&] { return in.size() > body_max + framing_max ? too_long() : http_body{}; };
    for (;;) {
        // What was consumed less the data is the framing: after "4\r\nwiki\r\n" at is 9 and the
        // body 4, so 5 bytes count. This bounds long extensions and floods of tiny chunks.
        if (at - b.body.size() > framing_max) return too_long();
        std::string_view line;
        line_outcome o = next_line(in, &at, &line);
        if (o == line_bare_cr) return refused<http_body>(400, bare_cr);
        // receive() stops reading once the buffer exceeds head_max + body_max + framing_max. With
        // a head of at most head_max, what is left then exceeds partial()'s limit, so the request
        // is refused and does not wait for bytes nobody reads.
        if (o == line_partial) return partial();
        // When the whole line is hex digits the search gives npos, which min turns into the line's
        // length.
        size_t digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
        // An extension after ';' is accepted and ignored: "1a ;x=1" has 2 digits and the rest
        // ";x=1".
        std::string_view rest = trimmed(line.substr(digits));
        if (digits == 0 || (!rest.empty() && rest[0] != ';'))
            return refused<http_body>(400, "the chunk size '" + shown(line) + "' is not a hex number");
        size_t size = 0;
        for (char c : line.substr(0, digits)) {
            // Setting bit 0x20 makes an upper-case letter lower-case. "1A" gives 1, then 1 * 16 +
            // 10 = 26.
            size = size * 16 + static_cast<size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            // Tested after every digit, so size is at most body_max before the next multiplication
            // and a long row of digits cannot wrap it round to a small number.
            if (size > body_max) return too_long();
        }
        if (size == 0) break;
        if (b.body.size() + size > body_max) return too_long();
        if (in.size() < at + size) return partial();
        b.body.append(in.substr(at, size));
        at += size;
        // The line end after the data may be cut anywhere: with nothing there, or only a CR, it is
        // too early to tell it from a wrong chunk.
        if (in.size() < at + 1 || (in[at] == '\r' && in.size() < at + 2)) return partial();
        if (in[at] == '\n') {
            at += 1;
        } else if (in[at] == '\r' && in[at + 1] == '\n') {
            at += 2;
        } else {
            return refused<http_body>(400, "a chunk longer than its size");
        }
    }
    // The trailer: header lines, read and left out.
    for (;;) {
        // Trailer lines count as framing too, so they share the limit with the chunk lines.
        if (at - b.body.size() > framing_max) return too_long();
        std::string_view line;
        line_outcome o = next_line(in, &at, &line);
        if (o == line_bare_cr) return refused<http_body>(400, bare_cr);
        if (o == line_partial) return partial();
        if (line.empty()) break;
        // Trailer fields must be well formed but never reach the request's headers, so they cannot
        // change what framing() decided.
        std::string_view name, value;
        std::string fault = field_fault(line, &name, &value);
        if (!fault.empty()) return refused<http_body>(400, "in the trailer, " + fault);
    }
    b.progress = http_whole;
    // The bytes taken from in, framing included, not the body's size: "4\r\nwiki\r\n0\r\n\r\n" has
    // the length 14 and a body of 4. The next request on the connection starts right after them.
    b.length = at;
    return b;
}

// head must be whole, as only then are chunked and content_length set. A request with neither
// header has the length 0 and is whole at once with an empty body.
http_body http_frame_body(const http_head &head, std::string_view in) {
    if (head.chunked) return chunked(in);
    http_body b;
    // Bytes beyond content_length are left alone; they belong to the next request.
    if (in.size() < head.content_length) return b;
    b.progress = http_whole;
    b.length = head.content_length;
    b.body = in.substr(0, head.content_length);
    return b;
}

// Never fails: whatever is malformed is kept as it stands. Fields stay in the order sent, and a
// repeated name gives several entries.
http_params http_form(const std::string &text) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Called on a name or a value only after the split, so an escaped separator stays data:
    // "a=1%262" gives a the value "1&2". A '%' without two hex digits after it is kept as a plain
    // character.
    auto decode = [&](std::string_view s) {
        std::string out;
        for (size_t i = 0; i < s.size(); i++) {
            if (s[i] == '+') {
                out += ' ';
            } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
                out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
                // With the loop's own step this passes the three characters of the escape.
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    http_params params;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view field = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // Doubled, leading or trailing ampersands make no parameter.
        if (field.empty()) continue;
        // Only the first '=' divides, so "a=b=c" gives a the value "b=c"; a field without one gets
        // an empty value.
        size_t eq = field.find('=');
        if (eq == std::string_view::npos)
            params.emplace_back(decode(field), "");
        else
            params.emplace_back(decode(field.substr(0, eq)), decode(field.substr(eq + 1)));
    }
    return params;
}
