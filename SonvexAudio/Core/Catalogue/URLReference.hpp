#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex {

// An absolute or relative URL reference, checked against the generic URI
// syntax (scheme, authority with user information, host and port, path,
// query, fragment). Text is taken as written: nothing is percent-encoded or
// normalised, and anything outside the syntax (blanks, control or non-ASCII
// bytes, a bad percent escape, a port that is not a number up to 65535) is
// rejected.
class URLReference {
public:
    static std::optional<URLReference> parse(std::string_view text);

    // The whole text as parsed.
    const std::string& text() const { return text_; }
    // Absent for a relative reference.
    const std::optional<std::string>& scheme() const { return scheme_; }
    // Present when there is an authority part and it holds user information.
    const std::optional<std::string>& userInfo() const { return userInfo_; }
    // Absent when there is no authority part or its host is empty; an IPv6
    // literal comes without its brackets.
    const std::optional<std::string>& host() const { return host_; }
    // Present only when written explicitly.
    const std::optional<std::uint16_t>& port() const { return port_; }
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

private:
    URLReference() = default;

    std::string text_;
    std::optional<std::string> scheme_;
    std::optional<std::string> userInfo_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace sonvex
