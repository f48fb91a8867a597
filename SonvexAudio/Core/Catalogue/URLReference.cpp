/*
 * Checks a URL reference against the generic URI grammar and splits it into its parts in one pass
 * over a string_view. parse peels components off from the outside in: first the fragment, then the
 * query, then the scheme, then an authority introduced by "//". Whatever remains is the path. Each
 * piece is checked by the anonymous-namespace character predicates before it is stored, and the
 * first failed check returns no value. Stored parts are unchanged copies of substrings of the
 * input.
 */
#include "SonvexAudio/Core/Catalogue/URLReference.hpp"

#include <algorithm>

namespace sonvex {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// True when every character is unreserved, a sub-delimiter, one of `extra`, or
// part of a well-formed percent escape.
bool isValidComponent(std::string_view text, std::string_view extra) {
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (c == '%') {
            // An escape needs two characters after the '%'. For "a%4" the '%' is at index 1 and 1
            // + 2 >= 3, so it fails. For "a%2Fb", 3 < 5 and '2' and 'F' are hex, so it is
            // accepted.
            if (index + 2 >= text.size() || !isHexDigit(text[index + 1]) || !isHexDigit(text[index + 2])) {
                return false;
            }
            // Skips the two hex digits so they are not checked again as plain characters.
            index += 2;
            continue;
        }
        // `extra` widens the allowed set per component, for example ":@/" for a path and "" for a
        // host.
        if (!isUnreserved(c) && !isSubDelimiter(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// The scheme must start with a letter, then use only letters, digits, '+', '-' or '.'. So
// "svn+ssh" passes and "1http" fails.
bool isValidScheme(std::string_view scheme) {
    if (scheme.empty() || !isAlpha(scheme.front())) {
        return false;
    }
    return std::all_of(scheme.begin(), scheme.end(),
                       [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// Receives the text between the brackets of a host, with the brackets already removed.
bool isValidIPLiteral(std::string_view inside) {
    if (inside.empty()) {
        return false;
    }
    if (inside.front() == 'v' || inside.front() == 'V') {
        // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
        const auto dot = inside.find('.');
        // dot < 2 demands at least one hex digit between 'v' and '.', and the last test rejects an
        // empty tail. "v1.x" passes, while "v.x" and "v1." fail.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) {
            return false;
        }
        const auto version = inside.substr(1, dot - 1);
        return std::all_of(version.begin(), version.end(), isHexDigit) &&
               isValidComponent(inside.substr(dot + 1), ":") &&
               inside.substr(dot + 1).find('%') == std::string_view::npos;
    }
    // IPv6, possibly with an embedded IPv4 tail; the exact group count is left
    // to the network layer.
    if (inside.find(':') == std::string_view::npos) {
        return false;
    }
    return std::all_of(inside.begin(), inside.end(), [](char c) { return isHexDigit(c) || c == ':' || c == '.'; });
}

}  // namespace

// Removing the fragment first lets a '?' inside it stay part of the fragment rather than start a
// query.
std::optional<URLReference> URLReference::parse(std::string_view text) {
    URLReference url;
    url.text_ = std::string(text);
    std::string_view rest = text;

    // Fragment and query come off first; neither may hold the other's marker
    // in a way that breaks the grammar ("?" is fine inside a fragment).
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        const auto fragment = rest.substr(hash + 1);
        if (!isValidComponent(fragment, ":@/?")) {
            return std::nullopt;
        }
        url.fragment_ = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        const auto query = rest.substr(question + 1);
        if (!isValidComponent(query, ":@/?")) {
            return std::nullopt;
        }
        url.query_ = std::string(query);
        rest = rest.substr(0, question);
    }

    // A colon before the first "/" ends a scheme; in a relative reference the
    // first path segment may not hold a colon at all.
    const auto colon = rest.find(':');
    // With no '/' in the rest, find returns npos, so any colon counts. "mailto:x" gets scheme
    // "mailto", while in "a/b:c" the colon follows the slash and the whole text stays a path.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
        const auto scheme = rest.substr(0, colon);
        if (!isValidScheme(scheme)) {
            return std::nullopt;
        }
        url.scheme_ = std::string(scheme);
        rest = rest.substr(colon + 1);
    }

    // Query and fragment are already gone, so the authority runs to the next '/' or to the end of
    // the text.
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto authorityEnd = rest.find('/');
        std::string_view authority = rest.substr(0, authorityEnd);
        rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

        // The first '@' ends the user information. A second '@' stays in the host and fails the
        // host check.
        if (const auto at = authority.find('@'); at != std::string_view::npos) {
            const auto userInfo = authority.substr(0, at);
            if (!isValidComponent(userInfo, ":")) {
                return std::nullopt;
            }
            url.userInfo_ = std::string(userInfo);
            authority = authority.substr(at + 1);
        }

        std::string_view host;
        std::string_view portText;
        bool hasPortSeparator = false;
        if (!authority.empty() && authority.front() == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos || !isValidIPLiteral(authority.substr(1, close - 1))) {
                return std::nullopt;
            }
            host = authority.substr(1, close - 1);
            const auto after = authority.substr(close + 1);
            if (!after.empty()) {
                // After ']' only ":port" may follow, so "[::1]x" is rejected.
                if (after.front() != ':') {
                    return std::nullopt;
                }
                hasPortSeparator = true;
                portText = after.substr(1);
            }
        } else {
            // The last colon separates the port: "h:8080" gives host "h" and port "8080". Without
            // a colon, substr(0, npos) makes the whole authority the host.
            const auto portColon = authority.rfind(':');
            host = authority.substr(0, portColon);
            if (portColon != std::string_view::npos) {
                hasPortSeparator = true;
                portText = authority.substr(portColon + 1);
            }
            // No extra characters are allowed here, so "a:b:80" leaves host "a:b" and is rejected.
            if (!isValidComponent(host, "")) {
                return std::nullopt;
            }
        }

        // "host:" with an empty port is accepted and leaves port_ absent. The 5-digit cap keeps
        // stoul in range, then "65536" is rejected and "00080" becomes 80.
        if (hasPortSeparator && !portText.empty()) {
            if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), isDigit)) {
                return std::nullopt;
            }
            const unsigned long port = std::stoul(std::string(portText));
            if (port > 65535) {
                return std::nullopt;
            }
            url.port_ = static_cast<std::uint16_t>(port);
        }
        if (!host.empty()) {
            url.host_ = std::string(host);
        }
    }

    if (!isValidComponent(rest, ":@/")) {
        return std::nullopt;
    }
    url.path_ = std::string(rest);
    return url;
}

}  // namespace sonvex
