#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace pralo::test {

// One browser session over a WebDriver server's HTTP interface (the W3C protocol chromedriver
// speaks) on the loopback. Every call throws std::runtime_error with the driver's error and
// message when it answers with one, or when it does not answer within a minute.
class WebDriver {
  public:
    // Starts the browser the capabilities describe.
    WebDriver(int port, const nlohmann::json& capabilities);
    // Ends the session, which closes the browser.
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // Returns once the page has loaded.
    void navigate(const std::string& url);
    // Clicks the element that the CSS selector finds first, as a user's click (a user gesture).
    void click(const std::string& selector);
    std::string currentUrl();

  private:
    nlohmann::json call(const std::string& method, const std::string& path,
                        const std::optional<nlohmann::json>& body = std::nullopt);

    int port_;
    std::string session_;
};

}  // namespace pralo::test
