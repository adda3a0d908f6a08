// The reading of a request (alpaca/http_request) on its own, where the
// process tests cannot show it: lengths beyond what a 32-bit size_t holds
// (armhf runs these), and a request fed a byte at a time, as a slow client
// sends it, read as when it comes at once.
#include <gtest/gtest.h>

#include <string>

#include "alpaca/http_request.h"

namespace {

TEST(HttpRequest, LengthsBeyond32BitsAreRefusedNotWrapped) {
    for (const char* length : {"4294967297", "18446744073709551", "4294967296"}) {
        std::string in = std::string("PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: ") + length + "\r\n\r\nx";
        http_head h = http_read_head(in);
        EXPECT_EQ(h.progress, http_refused) << length;
        EXPECT_EQ(h.status, 413) << length;
        EXPECT_NE(h.why.find(length), std::string::npos) << h.why;
    }
}

TEST(HttpRequest, ARequestByteByByteReadsAsAWhole) {
    const std::string requests[] = {
        "PUT /api/v1/dome/0/disconnect HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nA=1&B",
        "PUT /p?q=1 HTTP/1.1\nHost: t\nTransfer-Encoding: chunked\n\n3;x\nA=1\n2\r\n&B\r\n0\nT: 1\n\n",
        "\r\n\nGET http://t/p HTTP/1.0\r\n\r\n",
    };
    for (const std::string& in : requests) {
        http_head whole = http_read_head(in);
        ASSERT_EQ(whole.progress, http_whole) << in;
        http_body body = http_frame_body(whole, std::string_view(in).substr(whole.length));
        ASSERT_EQ(body.progress, http_whole) << in;
        EXPECT_EQ(whole.length + body.length, in.size()) << in;
        for (size_t n = 0; n < in.size(); n++) {
            std::string_view part = std::string_view(in).substr(0, n);
            http_head h = http_read_head(part);
            if (n < whole.length) {
                EXPECT_EQ(h.progress, http_partial) << n << ": " << in;
                continue;
            }
            ASSERT_EQ(h.progress, http_whole) << n << ": " << in;
            EXPECT_EQ(h.request.path, whole.request.path);
            EXPECT_EQ(http_frame_body(h, part.substr(h.length)).progress, http_partial) << n << ": " << in;
        }
    }
    http_head h = http_read_head(requests[1]);
    EXPECT_EQ(http_frame_body(h, std::string_view(requests[1]).substr(h.length)).body, "A=1&B");
    EXPECT_EQ(h.request.query, "q=1");
    EXPECT_EQ(http_read_head(requests[2]).request.path, "/p");
    EXPECT_FALSE(http_read_head(requests[2]).keep_alive);
}

}  // namespace
