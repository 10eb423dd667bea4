#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// Random mutations of a URL rarely keep a 43-character token and the exact origin intact, so
// almost nothing they make is approved. An input whose first byte has its top bit set is
// therefore read as choices instead: it builds a manifest URL close to an approved one (each
// character possibly percent-escaped, ports padded with zeros, a few raw bytes spliced in
// somewhere), which keeps the checks behind approval busy. Any other input is the URL itself.

namespace pralo::fuzz {

class Choices {
  public:
    Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    bool rarely() { return next() % 8 == 7; }
    std::string_view pick(std::initializer_list<std::string_view> options) {
        return options.begin()[next() % options.size()];
    }
    std::string_view rest() {
        const std::string_view all(reinterpret_cast<const char*>(data_) + at_, size_ - at_);
        at_ = size_;
        return all;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

inline void appendEscaped(std::string& out, std::string_view text, Choices& choices) {
    static constexpr char upper[] = "0123456789ABCDEF";
    static constexpr char lower[] = "0123456789abcdef";
    for (const char c : text) {
        const std::uint8_t how = choices.next() % 32;
        if (how < 30) {
            out += c;
            continue;
        }
        const char* hex = how == 30 ? lower : upper;
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
}

inline void appendZeros(std::string& out, Choices& choices) {
    if (choices.next() % 4 == 3) out.append(choices.next() % 24, '0');
}

inline std::string shapedUrl(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || data[0] < 0x80) return {reinterpret_cast<const char*>(data), size};
    Choices choices(data + 1, size - 1);
    std::string url;
    switch (choices.next() % 4) {
        case 0:  // anything goes
            url += choices.pick({"https", "http", "HTTPS", "ftp", ""});
            url += choices.pick({"://", "://", ":/", ":///", ":"});
            if (choices.rarely()) url += choices.pick({"@", "u@", "u:p@", ":@"});
            url += choices.pick({"192.0.2.10", "127.0.0.1", "localhost", "[::1]", "192.0.2.010",
                                 "LOCALHOST", "192.0.2.10.", ""});
            if (choices.next() % 2) {
                url += ':';
                appendZeros(url, choices);
                url += choices.pick({"443", "8080", "80", "66979", "73616", "", "+443"});
            }
            break;
        case 1:
        case 2:  // a server origin
            url += "https://";
            url += choices.pick({"192.0.2.10", "192.0.2.11"});
            if (choices.next() % 2) {
                url += ':';
                appendZeros(url, choices);
                url += "443";
            }
            break;
        default:  // the loopback
            url += "http://";
            url += choices.pick({"127.0.0.1", "localhost"});
            url += ':';
            appendZeros(url, choices);
            url += "8080";
    }
    const std::string_view tokenCharacters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    std::string token;
    const int length = choices.rarely() ? 40 + choices.next() % 6 : 43;
    for (int i = 0; i < length; ++i) token += tokenCharacters[choices.next() % 64];
    appendEscaped(url, "/api/osirix-connector/", choices);
    appendEscaped(url, token, choices);
    appendEscaped(url, "/manifest", choices);
    // What is left of the input goes in raw at a chosen place, now and then.
    if (choices.rarely()) {
        const std::size_t at = choices.next() % (url.size() + 1);
        url.insert(at, choices.rest());
    }
    return url;
}

}  // namespace pralo::fuzz
