// The Alpaca server's HTTP as RFC 9112 and 9110 have it, each case sent on
// a raw socket: how a head and its lines end, what a header name may hold,
// the version, Host, the target's forms, the methods, the framing of a
// body (Content-Length or chunked), Connection as a list, HEAD; a request
// refused closes its connection, so nothing after it is taken for a
// request of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alpaca_server.h"

namespace {

using namespace t;
using namespace std::string_literals;

// A member that GET and HEAD may read, so a case built on it tests the form of the request and not
// the dome.
const std::string name = "/api/v1/dome/0/name";
// Ends in its own CRLF, so header lines can be joined by plain concatenation: host + host is a
// head with two Host lines.
const std::string host = "Host: t\r\n";

// The headers argument replaces the default Host line instead of adding to it: a case that needs
// Host passes host + its own lines, and "" gives a request without one. Each line in headers must
// bring its own line end; the last CRLF added here is the empty line that ends the head.
std::string raw_get(const std::string& target, const std::string& headers = host, const std::string& version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\n" + headers + "\r\n";
}

// Nothing is added after chunks, so the caller writes the sizes, line ends and last chunk itself
// and can leave the body broken or unfinished. Sizes are hexadecimal: the 14 before
// "ClientTransactionID=" means its 20 characters.
std::string chunked_put(const std::string& member, const std::string& chunks) {
    return "PUT /api/v1/dome/0/" + member + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

// Each case is a request as exact bytes with the status, a piece of the reply and the fate of the
// connection expected for it. what goes into every failure message, since all cases share the same
// checks.
TEST_F(Server, RequestsAreReadAsTheRfcsSay) {
    start_server();
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        std::string shows;  // in the reply, its head's lines each ending in CRLF
        // Not the same as an error status: a NUL in a query key or a wrong method leaves the
        // framing clear, so the connection stays open, while HTTP/1.0 and Connection: close end it
        // after a 200.
        bool closes;
    };
    const std::string value = "\"Value\":\"shutterd\"";
    const Case cases[] = {
        // Header lines.
        {"whitespace before a colon",
         "PUT /api/v1/dome/0/disconnect HTTP/1.1\r\n" + host + "Content-Length : 45\r\n\r\n" +
             raw_get(name + "?ClientTransactionID=666"),
         400, "before its colon", true},
        {"a NUL in a header name", raw_get(name, host + "Content-Length\0X: 12\r\n"s), 400, "not allowed", true},
        {"a character not allowed in a header name", raw_get(name, host + "X(Y): 1\r\n"), 400, "X(Y)", true},
        {"a folded header line", raw_get(name, host + "X: 1\r\n 2\r\n"), 400, "folding", true},
        {"a NUL in a header value", raw_get(name, host + "X: a\0b\r\n"s), 400, "NUL", true},
        {"a NUL in a query key", raw_get(name + "?ClientTransactionID%00x=5"), 400, "NUL", false},
        // Line ends.
        {"a bare CR", "GET " + name + " HTTP/1.1\rHost: t\r\n\r\n", 400, "CR", true},
        {"bare LF line ends", "GET " + name + " HTTP/1.1\nHost: t\n\n", 200, value, false},
        {"a head ended by LF CR LF", "GET " + name + " HTTP/1.1\r\nHost: t\n\r\n", 200, value, false},
        // Versions and Host.
        {"HTTP/1.2, read as 1.1", raw_get(name, host, "HTTP/1.2"), 200, "HTTP/1.1 200 OK\r\n", false},
        {"HTTP/1.2 without Host", raw_get(name, "", "HTTP/1.2"), 400, "Host", true},
        {"HTTP/2.0", raw_get(name, host, "HTTP/2.0"), 505, "1.1", true},
        {"no HTTP version", raw_get(name, host, "HTTX/1.1"), 400, "HTTX", true},
        {"HTTP/1.1 without Host", raw_get(name, ""), 400, "needs a Host", true},
        {"two Hosts", raw_get(name, host + host), 400, "more than one Host", true},
        {"HTTP/1.0 without Host", raw_get(name, "", "HTTP/1.0"), 200, value, true},
        // Targets.
        {"an absolute target", raw_get("http://t:11111" + name + "?ClientTransactionID=9"), 200,
         "\"ClientTransactionID\":9", false},
        {"a space in the target", raw_get(name + " x"), 400, "space", true},
        {"a long target", raw_get("/" + std::string(3000, 'a')), 414, "2048", true},
        {"a target that is not a path", raw_get("api/v1/dome/0/name"), 400, "not a path", true},
        // Methods.
        {"POST to a GET member", "POST " + name + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405,
         "Allow: GET, HEAD\r\n", false},
        {"GET of a PUT member", raw_get("/api/v1/dome/0/openshutter"), 405, "Allow: PUT\r\n", false},
        {"POST to a member of both", "POST /api/v1/dome/0/connected HTTP/1.1\r\n" + host + "\r\n", 405,
         "Allow: GET, HEAD, PUT\r\n", false},
        {"an unknown method", "BREW " + name + " HTTP/1.1\r\n" + host + "\r\n", 501, "BREW", true},
        // Connection.
        {"Connection: keep-alive, close", raw_get(name, host + "Connection: keep-alive, close\r\n"), 200,
         "Connection: close\r\n", true},
        {"Connection over two lines", raw_get(name, host + "Connection: x\r\nConnection: close\r\n"), 200,
         "Connection: close\r\n", true},
        // Bodies.
        {"a chunked body", chunked_put("disconnect", "14\r\nClientTransactionID=\r\n2;ext=1\r\n77\r\n0\r\nX-T: 1\r\n\r\n"),
         200, "\"ClientTransactionID\":77", false},
        {"a chunked body in LF lines", chunked_put("disconnect", "14\nClientTransactionID=\n2\n78\n0\n\n"), 200,
         "\"ClientTransactionID\":78", false},
        {"a chunk longer than its size", chunked_put("disconnect", "2\r\nabc\r\n0\r\n\r\n"), 400, "longer than its size",
         true},
        {"a chunk size that is no number", chunked_put("disconnect", "zz\r\n"), 400, "zz", true},
        {"chunks beyond the body's limit", chunked_put("disconnect", "800\r\n" + std::string(2048, 'a') + "\r\n801\r\n"),
         413, "4096", true},
        {"Content-Length and Transfer-Encoding",
         "PUT /api/v1/dome/0/disconnect HTTP/1.1\r\n" + host +
             "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400, "both", true},
        {"a transfer coding besides chunked",
         "PUT /api/v1/dome/0/disconnect HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501, "gzip",
         true},
    };
    // A connection for each case, since many of them end theirs.
    for (const Case& c : cases) {
        int fd = connect_tcp(alpaca.http);
        ASSERT_GE(fd, 0);
        std::string in;
        // MSG_NOSIGNAL makes a connection closed by the server a failed send, reported here,
        // instead of a SIGPIPE that would end the whole test program.
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        Raw r = read_reply(fd, in);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.head;
        // Puts back the empty line between head and body, so a piece ending in CRLF is also found
        // when it is the last line of the head.
        std::string seen = r.head + "\r\n\r\n" + r.body;
        EXPECT_NE(seen.find(c.shows), std::string::npos) << c.what << ": " << seen;
        if (c.closes) {
            // Nothing after it is answered: the connection ends.
            EXPECT_TRUE(wait_for(
                [&] {
                    char buf[512];
                    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) in.append(buf, static_cast<size_t>(n));
                    // An orderly end reads as 0. An error other than EAGAIN counts as an end too:
                    // a server that closes with request bytes unread may cause a reset. EAGAIN, or
                    // bytes just added to in, means asking again.
                    return n == 0 || (n < 0 && errno != EAGAIN);
                },
                5.0))
                << c.what;
            // The first case carries a complete GET behind its refused PUT; a reply to it would
            // show up here.
            EXPECT_EQ(in, "") << c.what;
        } else {
            EXPECT_NE(r.head.find("Connection: keep-alive"), std::string::npos) << c.what << ": " << r.head;
        }
        close(fd);
    }
}

// On one kept-alive connection: a request with bare LF line ends and one
// with CRLF sent at once are both answered, in order; a HEAD is answered
// with the GET's head and no body, and the request after it as usual.
TEST_F(Server, KeptAliveRequestsAreFramedOneAfterAnother) {
    start_server();
    int fd = connect_tcp(alpaca.http);
    ASSERT_GE(fd, 0);
    std::string both = "GET " + name + "?ClientTransactionID=1 HTTP/1.1\nHost: t\n\n" + raw_get(name + "?ClientTransactionID=2");
    ASSERT_EQ(send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
    // One buffer for all replies on this connection: a read may bring in the start of the next
    // reply, which must be kept for the next call.
    std::string in;
    for (const char* id : {"\"ClientTransactionID\":1", "\"ClientTransactionID\":2"}) {
        Raw r = read_reply(fd, in);
        EXPECT_EQ(r.status, 200) << id;
        EXPECT_NE(r.body.find(id), std::string::npos) << r.body;
    }
    // The GET follows in the same send, so body bytes wrongly sent for the HEAD would stand before
    // its reply and spoil the reading of it.
    std::string head = "HEAD " + name + " HTTP/1.1\r\n" + host + "\r\n" + raw_get(name + "?ClientTransactionID=3");
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // The length in a HEAD's reply is that of a body that does not come, so this call, unlike the
    // others, passes true.
    Raw r = read_reply(fd, in, 5.0, true);
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
    // The \r makes this match a length of exactly 0, which would describe the missing body and not
    // the GET's.
    EXPECT_EQ(r.head.find("Content-Length: 0\r"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, "");
    r = read_reply(fd, in);
    EXPECT_EQ(r.status, 200) << r.head;
    // rfind from position 0 can match only at the very start, so this is a prefix test; the fields
    // after the transaction ID are left open.
    EXPECT_EQ(r.body.rfind("{\"Value\":\"shutterd\",\"ClientTransactionID\":3", 0), 0u) << r.body;
    EXPECT_EQ(in, "");
    close(fd);
}

}  // namespace
