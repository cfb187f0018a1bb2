// Header classification and the request-line rewrite as tables of cases.
#include <gtest/gtest.h>

#include <string>

#include "foundation/TextString.h"
#include "proxy/HeaderLines.h"

namespace {

struct ClassCase {
    const char* line;
    int headerClass;
    int colon;
    const char* value;  // null: not checked
};

TEST(HeaderLinesTest, ClassifyHeader)
{
    const ClassCase cases[] = {
        {"Host: example.org:8080", HeaderHost, 5, "example.org:8080"},
        {"HOST:x", HeaderHost, 5, "x"},
        {"User-Agent: probe/1", HeaderUserAgent, 11, "probe/1"},
        {"Proxy-Authorization: Basic abc", HeaderProxyAuthorization, 20, "Basic abc"},
        {"proxy-connection:\tkeep-alive \t", HeaderProxyConnection, 17, "keep-alive"},
        {"Referer: http://a/", HeaderReferer, 8, "http://a/"},
        {"Content-Length: 12", HeaderContentLength, 15, "12"},
        {"CONNECTION: close", HeaderConnection, 11, "close"},
        {"From: me@example.org", HeaderFrom, 5, "me@example.org"},
        {"Accept: */*", HeaderOther, 7, "*/*"},
        {"Host : x", HeaderOther, 6, "x"},  // a blank before the colon matches nothing
        {"no colon here", HeaderNoColon, 0, nullptr},
        {": starts with a colon", HeaderNoColon, 1, nullptr},
        {"X-Empty:", HeaderOther, 8, ""},
        {"X-Blanks:  \t ", HeaderOther, 9, "  \t "},  // only blanks: left as it is
        {"Hostname: x", HeaderOther, 9, "x"},
        {"Transfer-Encoding: chunked", HeaderTransferEncoding, 18, "chunked"},
    };
    for (const ClassCase& c : cases) {
        TextString line(c.line);
        TextString value("unset");
        int colon = -1;
        EXPECT_EQ(ClassifyHeader(line, &colon, &value), c.headerClass) << c.line;
        EXPECT_EQ(colon, c.colon) << c.line;
        if (c.value != nullptr) {
            EXPECT_STREQ(value.data, c.value) << c.line;
        }
    }
}

TEST(HeaderLinesTest, IsGetRequestIsCaseSensitive)
{
    EXPECT_EQ(IsGetRequest(TextString("GET")), 2);
    EXPECT_EQ(IsGetRequest(TextString("get")), 1);
    EXPECT_EQ(IsGetRequest(TextString("POST")), 1);
    EXPECT_EQ(IsGetRequest(TextString("GETS")), 1);
}

struct RewriteCase {
    const char* line;
    const char* rewritten;
    int method;
};

TEST(HeaderLinesTest, RewriteRequestLine)
{
    const RewriteCase cases[] = {
        {"GET http://example.org/a/b?c=d HTTP/1.1", "GET /a/b?c=d HTTP/1.1", 2},
        {"GET http://example.org:8080/ HTTP/1.0", "GET / HTTP/1.0", 2},
        {"GET http://example.org HTTP/1.1", "GET http://example.org HTTP/1.1", 2},
        {"GET /index.html HTTP/1.1", "GET /index.html HTTP/1.1", 2},
        // A path target is the resource asked for, "//" and all.
        {"GET /a//b/c HTTP/1.1", "GET /a//b/c HTTP/1.1", 2},
        {"GET /echo?next=http://x.test/landing HTTP/1.1", "GET /echo?next=http://x.test/landing HTTP/1.1", 2},
        // An absolute target is cut at its authority only.
        {"GET http://h:9000?u=/zz HTTP/1.1", "GET /?u=/zz HTTP/1.1", 2},
        {"GET http://h/a//b/c HTTP/1.1", "GET /a//b/c HTTP/1.1", 2},
        {"GET http://h/r?next=http://x.test/landing HTTP/1.1", "GET /r?next=http://x.test/landing HTTP/1.1", 2},
        {"GET http://u:p@h/x HTTP/1.1", "GET /x HTTP/1.1", 2},
        {"GET HTTPS://h/x HTTP/1.1", "GET /x HTTP/1.1", 2},
        {"GET http://h/p?q#frag HTTP/1.1", "GET /p?q HTTP/1.1", 2},
        {"GET http://h#frag HTTP/1.1", "GET http://h HTTP/1.1", 2},
        {"GET http://h?q#f/x HTTP/1.1", "GET /?q HTTP/1.1", 2},
        {"OPTIONS * HTTP/1.1", "OPTIONS * HTTP/1.1", 1},
        {"get http://example.org/x HTTP/1.1", "get /x HTTP/1.1", 1},
        {"GET h://x/p HTTP/1.1", "GET /p HTTP/1.1", 2},
        {"GET 1http://h/p HTTP/1.1", "GET 1http://h/p HTTP/1.1", 2},
        {"GET http:/h/p HTTP/1.1", "GET http:/h/p HTTP/1.1", 2},
        {"GET http://h/p", "GET http://h/p", 2},
        {"", "", 1},
        {"GET", "GET", 2},
    };
    for (const RewriteCase& c : cases) {
        TextString line(c.line);
        TextString out;
        int method = 0;
        RewriteRequestLine(line, out, &method);
        EXPECT_STREQ(out.data, c.rewritten) << c.line;
        EXPECT_EQ(method, c.method) << c.line;
    }
}

TEST(HeaderLinesTest, FindAuthority)
{
    struct Case {
        const char* target;
        int found;
        const char* authority;
    };
    const Case cases[] = {
        {"http://a.test:81/x", 1, "a.test:81"},
        {"http://a?q", 1, "a"},
        {"http://a#f", 1, "a"},
        {"http:///x", 1, ""},
        {"s+v-1.x://h", 1, "h"},
        {"/a//b", 0, nullptr},
        {"a.test:443", 0, nullptr},
        {"://h/x", 0, nullptr},
        {"9p://h/x", 0, nullptr},
    };
    for (const Case& c : cases) {
        int start = -1;
        int end = -1;
        EXPECT_EQ(FindAuthority(c.target, &start, &end), c.found) << c.target;
        if (c.found != 0) {
            EXPECT_EQ(std::string(c.target + start, static_cast<std::size_t>(end - start)), c.authority) << c.target;
        }
    }
}

TEST(HeaderLinesTest, LeadingNumber)
{
    EXPECT_EQ(LeadingNumber("8080", 1000000), 8080);
    EXPECT_EQ(LeadingNumber("80abc", 1000000), 80);
    EXPECT_EQ(LeadingNumber("abc", 1000000), 0);
    EXPECT_EQ(LeadingNumber("", 1000000), 0);
    EXPECT_EQ(LeadingNumber("-5", 1000000), 0);
    EXPECT_EQ(LeadingNumber("99999999999999999999999", 1000000), 1000000);
}

}  // namespace
