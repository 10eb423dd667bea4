#pragma once

#include <exception>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pralo {

// The six ways a transfer can fail. Each has one text (`text`), the same on the wire (the
// progress report's "error"), in the status file ("error-<text>") and as the key of the user's
// message.
enum class Code { integration, folder, download, expired, display, cancelled };

std::string_view text(Code code);
// The code a text names; absent for any other text.
std::optional<Code> codeNamed(std::string_view text);
// A code equals its text, so a code compares with what the server or a test reads.
inline bool operator==(Code code, std::string_view wire) {
    return text(code) == wire;
}
std::ostream& operator<<(std::ostream& out, Code code);

// A failure the connector detected itself. Only `code` leaves the machine (progress report)
// or reaches the user (through `messages`); `detail` goes to the status file for support.
// `words` say in the library's or the system's own words what a number in `detail` means (curl's
// text for a curl code, strerror's for an errno value), or which folders a refusal compared;
// they go to the diagnostics log only, so they never name a token or patient data.
class ConnectorError : public std::exception {
  public:
    explicit ConnectorError(Code code, std::string detail = {}, std::string words = {});

    Code code;
    std::string detail;
    std::string words;

    const char* what() const noexcept override;

  private:
    std::string what_;
};

// A failure of the platform underneath (curl, the file system, the JSON decoder) that carries
// the platform's own error number. The run reports it as "download" with "native-<number>".
class PlatformError : public std::exception {
  public:
    // `words`: the library's text for `number`; for "errno", strerror's when none is given.
    PlatformError(std::string domain, long number, std::string words = {});

    std::string domain;  // "curl", "errno", "simdjson": where `number` comes from
    long number;
    std::string words;

    const char* what() const noexcept override;

  private:
    std::string what_;
};

// The user messages by code, built once and never changed.
const std::map<std::string, std::string, std::less<>>& messages();

// The message shown for a code; a text that names no code shows the "download" message.
const std::string& userMessage(Code code);
const std::string& userMessage(std::string_view code);

// What any failure becomes: a ConnectorError keeps its code, detail and words; anything else is
// "download" with "native-" and the platform's error number (0 when it has none), with the
// platform's words for it.
struct Failure {
    Code code = Code::download;
    std::string detail;
    std::string words{};  // for the log only; may be left out
};
[[nodiscard]] Failure describe(const std::exception_ptr& failure);
// "code", "code (detail)" or "code (detail): words": a failure as the diagnostics log writes it.
std::string logged(const Failure& failure);
// strerror's words for an errno value.
std::string errnoWords(int number);

// "<prefix><number>" with the number's sign: "request-network-" and -1 give "request-network--1".
std::string numbered(std::string_view prefix, long number);

}  // namespace pralo
