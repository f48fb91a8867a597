// Address and proxy texts come from the environment; neither the URL parser
// nor the redaction of proxy credentials may crash or leak on any input.

#include "SonvexAudio/Core/Catalogue/ModelRegistry.hpp"
#include "SonvexAudio/Core/Catalogue/URLReference.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto url = sonvex::URLReference::parse(text)) {
        if (url->text() != text) {
            std::abort();
        }
        if (url->host() && url->host()->find('@') != std::string::npos) {
            std::abort();
        }
        if (url->userInfo() && url->userInfo()->find('@') != std::string::npos) {
            std::abort();
        }
    }

    // Everything from the last "@" on is kept; nothing before it but the
    // scheme survives.
    const std::string redacted = sonvex::ModelRegistry::redactedProxyURL(text);
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        const std::string_view tail = text.substr(at);
        if (redacted.size() < tail.size() || std::string_view(redacted).substr(redacted.size() - tail.size()) != tail) {
            std::abort();
        }
        const std::string_view front = std::string_view(redacted).substr(0, redacted.size() - tail.size());
        const bool bare = front == "***";
        const bool afterScheme = front.size() > 6 && front.substr(front.size() - 6) == "://***" &&
                                 front.substr(0, front.size() - 6).find_first_of(":@/") == std::string_view::npos;
        if (!bare && !afterScheme) {
            std::abort();
        }
    } else if (redacted != text) {
        std::abort();
    }
    return 0;
}
