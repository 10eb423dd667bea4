#pragma once

#include <exception>
#include <map>
#include <string>
#include <string_view>

namespace pralo {

// A failure the connector detected itself. Only `code` leaves the machine (progress report)
// or reaches the user (through `messages`); `detail` goes to the status file for support.
class ConnectorError : public std::exception {
  public:
    explicit ConnectorError(std::string code, std::string detail = {});

    std::string code;
    std::string detail;

    const char* what() const noexcept override;

  private:
    std::string what_;
};

// A failure of the platform underneath (curl, the file system, the JSON decoder) that carries
// the platform's own error number. The run reports it as "download" with "native-<number>".
class PlatformError : public std::exception {
  public:
    PlatformError(std::string domain, long number);

    std::string domain;  // "curl", "errno", "simdjson": where `number` comes from
    long number;

    const char* what() const noexcept override;

  private:
    std::string what_;
};

// The six codes.
namespace codes {
inline constexpr std::string_view integration = "integration";
inline constexpr std::string_view folder = "folder";
inline constexpr std::string_view download = "download";
inline constexpr std::string_view expired = "expired";
inline constexpr std::string_view display = "display";
inline constexpr std::string_view cancelled = "cancelled";
}  // namespace codes

// The user messages by code, built once and never changed.
const std::map<std::string, std::string, std::less<>>& messages();

// The message shown for a code; a code without an entry shows the "download" message.
const std::string& userMessage(std::string_view code);

// What any failure becomes: a ConnectorError keeps its code and detail; anything else is
// "download" with "native-" and the platform's error number (0 when it has none).
struct Failure {
    std::string code;
    std::string detail;
};
Failure describe(const std::exception_ptr& failure);

// "<prefix><number>" with the number's sign: "request-network-" and -1 give "request-network--1".
std::string numbered(std::string_view prefix, long number);

}  // namespace pralo
