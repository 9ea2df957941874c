// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/UpgradeRequest.h"

#include <nettle/base64.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace brisant {

namespace {

// Judges the head of a client's HTTP request to switch to WebSocket and prepares the answer. The
// constructor does it in one pass: request line, header fields, then the checks on them. Each
// refusal stores an error response and returns at once; accepted_ becomes true only after the last
// check, together with a 101 response carrying the value from acceptKey.
constexpr std::string_view kWebsocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    // The size test must come first, as std::equal takes the length from a alone. The casts matter
    // because std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// True when the comma-separated field value lists the token (case-insensitive).
bool hasToken(std::string_view value, std::string_view token)
{
    while (!value.empty()) {
        const auto comma = value.find(',');
        // Without a comma, substr takes all that is left. For "keep-alive, Upgrade" the second
        // round compares "Upgrade" after trimming the blank.
        if (equalsIgnoreCase(trim(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// extraFields go in as they are, so each field must bring its own line ending.
std::string errorResponse(std::string_view status, std::string_view extraFields = {})
{
    std::string response = "HTTP/1.1 ";
    response += status;
    response += "\r\n";
    response += extraFields;
    response += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    return response;
}

// A client key is the base64 text of 16 bytes.
bool isValidKey(std::string_view key)
{
    // 16 bytes encode to 24 characters with padding. The fixed length also bounds what the decoder
    // can write into the buffer.
    if (key.size() != 24)
        return false;
    std::uint8_t decoded[BASE64_DECODE_LENGTH(24)];
    std::size_t length = sizeof(decoded);
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    // 24 characters can also decode to 17 or 18 bytes when there is less padding, hence the test
    // of the length.
    return base64_decode_update(&ctx, &length, decoded, key.size(), key.data()) && base64_decode_final(&ctx) &&
           length == 16;
}

}  // namespace

UpgradeRequest::UpgradeRequest(std::string_view head)
{
    const auto lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const auto firstBlank = requestLine.find(' ');
    const auto lastBlank = requestLine.rfind(' ');
    // Equal blank positions mean a single blank, so no target stands between method and version.
    // This test comes first, so a malformed line gets 400 whatever its method.
    if (lineEnd == std::string_view::npos || firstBlank == std::string_view::npos || firstBlank == lastBlank ||
        requestLine.substr(lastBlank + 1).substr(0, 5) != "HTTP/") {
        response_ = errorResponse("400 Bad Request");
        return;
    }
    if (requestLine.substr(0, firstBlank) != "GET") {
        response_ = errorResponse("405 Method Not Allowed", "Allow: GET\r\n");
        return;
    }

    std::optional<std::string_view> upgrade, connection, version, key;
    std::string_view fields = head.substr(lineEnd + 2);
    while (!fields.empty()) {
        const auto end = fields.find("\r\n");
        const std::string_view line = fields.substr(0, end);
        // Moves on before the line is examined, so that skipping a line without a colon, such as
        // the empty one ending the head, cannot loop forever.
        fields = end == std::string_view::npos ? std::string_view{} : fields.substr(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        // When a field is repeated, the last value wins.
        if (equalsIgnoreCase(name, "Upgrade"))
            upgrade = value;
        else if (equalsIgnoreCase(name, "Connection"))
            connection = value;
        else if (equalsIgnoreCase(name, "Sec-WebSocket-Version"))
            version = value;
        else if (equalsIgnoreCase(name, "Sec-WebSocket-Key"))
            key = value;
    }

    if (!upgrade || !hasToken(*upgrade, "websocket") || !connection || !hasToken(*connection, "upgrade") || !key ||
        !isValidKey(*key)) {
        response_ = errorResponse("400 Bad Request");
        return;
    }
    // Checked after the key, so a request failing on both gets 400, not 426.
    if (!version || *version != "13") {
        response_ = errorResponse("426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
        return;
    }

    accepted_ = true;
    response_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    response_ += acceptKey(*key);
    response_ += "\r\n\r\n";
}

std::string UpgradeRequest::acceptKey(std::string_view clientKey)
{
    sha1_ctx sha;
    sha1_init(&sha);
    // The hash covers the key's base64 text as sent, not its 16 decoded bytes, followed by the
    // GUID, as RFC 6455 defines it.
    sha1_update(&sha, clientKey.size(), reinterpret_cast<const std::uint8_t*>(clientKey.data()));
    sha1_update(&sha, kWebsocketGuid.size(), reinterpret_cast<const std::uint8_t*>(kWebsocketGuid.data()));
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&sha, sizeof(digest), digest);

    // Sized exactly for the 20-byte digest, 28 characters, because base64_encode_raw writes no
    // terminator.
    std::string encoded(BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE), '\0');
    base64_encode_raw(encoded.data(), sizeof(digest), digest);
    return encoded;
}

std::string UpgradeRequest::tooLargeResponse()
{
    return errorResponse("431 Request Header Fields Too Large");
}

}  // namespace brisant
