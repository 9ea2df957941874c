// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/UpgradeRequest.h"

#include <gtest/gtest.h>

namespace brisant {
namespace {

// The expected text depends on the hash, the constant appended to the key and the base64 step
// together, so a mistake in any of them fails here.
TEST(UpgradeRequest, AcceptKeyOfTheRfcExample)
{
    EXPECT_EQ(UpgradeRequest::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(UpgradeRequest, AnswersEachRequestWithTheRightStatus)
{
    // Each piece ends with its own line break, so a request is a request line, the pieces and one
    // final "\r\n". Leaving out or replacing a single piece breaks a single condition.
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
    };
    // The second case also leaves out the space after the key's colon. A missing or unsupported
    // version gets 426, while a missing or wrong key, Upgrade or Connection field gets 400. The
    // last case does not start with an HTTP request line at all.
    const Case cases[] = {
        {"plain upgrade on any path", "GET /x/y?z HTTP/1.1\r\n" + upgrade + key + version + "\r\n", "HTTP/1.1 101 Switching Protocols"},
        {"names and tokens in any case, token lists",
         "GET / HTTP/1.1\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, Upgrade\r\nsec-websocket-key:dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "sec-websocket-version: 13\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols"},
        {"not GET", "POST / HTTP/1.1\r\n" + upgrade + key + version + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"no Upgrade field", "GET / HTTP/1.1\r\nConnection: Upgrade\r\n" + key + version + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"Connection without upgrade", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: close\r\n" + key + version + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"no key", "GET / HTTP/1.1\r\n" + upgrade + version + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"key not 16 bytes", "GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Key: c2hvcnQ=\r\n" + version + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"old version", "GET / HTTP/1.1\r\n" + upgrade + key + "Sec-WebSocket-Version: 8\r\n\r\n", "HTTP/1.1 426 Upgrade Required"},
        {"no version", "GET / HTTP/1.1\r\n" + upgrade + key + "\r\n", "HTTP/1.1 426 Upgrade Required"},
        {"garbage", "\x16\x03\x01 hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const Case& c : cases) {
        const UpgradeRequest request(c.request);
        const std::string& response = request.response();
        // Only the text before the first line break is compared, so the fields that follow may
        // differ between statuses.
        EXPECT_EQ(response.substr(0, response.find("\r\n")), c.statusLine) << c.name;
        // accepted() has to agree with the reply: true for 101 and false for each other status.
        EXPECT_EQ(request.accepted(), std::string(c.statusLine).find("101") != std::string::npos) << c.name;
        // One request offers permessage-deflate. Naming the extension in the reply would commit
        // the server to it, and the client could then send compressed frames.
        EXPECT_EQ(response.find("Extensions"), std::string::npos) << c.name;
    }
    // The line breaks on both sides of the searched text make sure that it is a complete header
    // field and not part of another one.
    const UpgradeRequest accepted("GET / HTTP/1.1\r\n" + upgrade + key + version + "\r\n");
    EXPECT_NE(accepted.response().find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
}

}  // namespace
}  // namespace brisant
