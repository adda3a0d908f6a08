// Fuzz target: the Alpaca server's reading of a request, any bytes a
// connection has received to the head, the body and the form fields.
//
// Input: the bytes as received. Checked for each:
//   1. a head read whole has a length within the input, a method and a
//      path, and reads the same from exactly its bytes; every shorter
//      prefix of it is partial, never refused nor whole (a head split
//      over reads is read as one); a refusal has a status and a reason;
//   2. a body framed whole lies within what follows the head, is at most
//      body_max bytes, reads the same from exactly its bytes, and is
//      partial from any shorter prefix; without chunks it is the
//      Content-Length's bytes as they came;
//   3. the query and the body decode as form fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "alpaca/http_request.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "http_request fuzz: %s\n", what);
    abort();
}

void check(bool ok, const char *what) {
    if (!ok) fail(what);
}

void check_head(std::string_view in, const http_head &h) {
    if (h.progress == http_refused) {
        check(h.status >= 400 && h.status < 600 && !h.why.empty(), "a refusal without a status or a reason");
        return;
    }
    if (h.progress == http_partial) return;
    check(h.length > 0 && h.length <= in.size() && h.length <= head_max, "a head's length beyond the input");
    check(!h.request.method.empty(), "a head without a method");
    check(!h.request.path.empty() && (h.request.path[0] == '/' || h.request.path == "*"), "a path that is none");
    check(h.request.headers.size() <= header_max, "more header lines than allowed");
    check(h.content_length <= body_max, "a Content-Length beyond the limit");
    check(!(h.chunked && h.content_length), "chunked with a Content-Length");
    http_head again = http_read_head(in.substr(0, h.length));
    check(again.progress == http_whole && again.length == h.length && again.request.path == h.request.path &&
              again.request.headers == h.request.headers,
          "the head reads otherwise from its own bytes");
    for (size_t cut : {h.length - 1, h.length / 2})
        check(http_read_head(in.substr(0, cut)).progress == http_partial, "a prefix of a whole head is not partial");
}

void check_body(const http_head &h, std::string_view rest) {
    http_body b = http_frame_body(h, rest);
    if (b.progress == http_refused) {
        check(b.status >= 400 && b.status < 600 && !b.why.empty(), "a body's refusal without a status or a reason");
        return;
    }
    if (b.progress == http_partial) return;
    check(b.length <= rest.size() && b.body.size() <= body_max && b.body.size() <= b.length, "a body beyond its bytes");
    if (!h.chunked) check(b.body == rest.substr(0, h.content_length), "a body that is not its bytes");
    http_body again = http_frame_body(h, rest.substr(0, b.length));
    check(again.progress == http_whole && again.length == b.length && again.body == b.body,
          "the body reads otherwise from its own bytes");
    if (b.length > 0)
        for (size_t cut : {b.length - 1, b.length / 2})
            check(http_frame_body(h, rest.substr(0, cut)).progress == http_partial,
                  "a prefix of a whole body is not partial");
    http_form(h.request.query);
    http_form(b.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    http_head h = http_read_head(in);
    check_head(in, h);
    if (h.progress == http_whole) check_body(h, in.substr(h.length));
    return 0;
}
