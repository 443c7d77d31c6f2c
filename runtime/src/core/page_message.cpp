// A page's command message as the runtime receives it, before it is routed: read here,
// apart from any web view, so every runtime and the fuzz tests read it the same way.

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/bridge.hpp"

namespace qk::runtime {

std::optional<CommandRequest> read_page_message(std::string_view text, std::string window_label, bool local_origin) {
    Json message = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
        return std::nullopt;
    CommandRequest request;
    request.window_label = std::move(window_label);
    request.name = message["cmd"].get<std::string>();
    if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_array()) {
        std::vector<std::uint8_t> raw;
        raw.reserve(bytes->size());
        for (const auto& b : *bytes) raw.push_back(b.is_number_unsigned() ? b.get<std::uint8_t>() : 0);
        request.bytes_payload = true;
        request.args = Json::binary(std::move(raw));
    } else if (auto args = message.find("args"); args != message.end()) {
        // Taken over, not copied: a copy of a value nested as deep as the page likes
        // descends one call per level and can run out of stack.
        request.args = std::move(*args);
    }
    request.local_origin = local_origin;
    return request;
}

}  // namespace qk::runtime
