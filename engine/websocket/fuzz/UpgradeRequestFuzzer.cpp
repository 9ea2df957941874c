// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: any request head gets a complete HTTP reply: 101 with a 28-character accept
// key when it is a valid upgrade, a 4xx status line otherwise.
#include "websocket/UpgradeRequest.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > brisant::UpgradeRequest::kMaxRequestBytes)
        return 0;  // the connection refuses longer heads before parsing them
    const brisant::UpgradeRequest request(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string_view response = request.response();
    if (response.size() < 4 || response.substr(response.size() - 4) != "\r\n\r\n")
        std::abort();
    if (request.accepted()) {
        constexpr std::string_view kAccept = "Sec-WebSocket-Accept: ";
        const auto at = response.find(kAccept);
        if (response.substr(0, 13) != "HTTP/1.1 101 " || at == std::string_view::npos ||
            response.find("\r\n", at) != at + kAccept.size() + 28)
            std::abort();
    } else if (response.substr(0, 10) != "HTTP/1.1 4") {
        std::abort();
    }
    return 0;
}
