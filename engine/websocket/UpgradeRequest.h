// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisant {

// The HTTP request that opens a WebSocket connection (RFC 6455 section 4.2). Every path
// upgrades; no extension or subprotocol is ever accepted, so the reply names none.
class UpgradeRequest {
public:
    static constexpr std::size_t kMaxRequestBytes = 16 * 1024;

    // head: the request line and header fields up to and including the blank line.
    explicit UpgradeRequest(std::string_view head);

    bool accepted() const { return accepted_; }
    // The complete HTTP reply: 101 with the accept key, or the error status that says why not.
    const std::string& response() const { return response_; }

    static std::string acceptKey(std::string_view clientKey);
    static std::string tooLargeResponse();

private:
    bool accepted_ = false;
    std::string response_;
};

}  // namespace brisant
