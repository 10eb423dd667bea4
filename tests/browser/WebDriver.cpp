/*
 * Drives a browser by sending JSON commands over HTTP to a WebDriver server on the loopback. The
 * constructor opens a session and keeps its id, which goes into the path of the later commands,
 * and the destructor deletes that session. The public methods go through call, which makes one
 * request on a fresh curl handle, unwraps the answer's "value" member and turns a failure into an
 * exception.
 */
#include "WebDriver.hpp"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace pralo::test {

namespace {

// libcurl may deliver one body in several pieces, so each is appended. Returning a count other
// than the one given would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

}  // namespace

WebDriver::WebDriver(int port, const nlohmann::json& capabilities) : port_(port) {
    const auto answer = call("POST", "/session", nlohmann::json{{"capabilities", capabilities}});
    session_ = answer.at("sessionId").get<std::string>();
}

WebDriver::~WebDriver() {
    // An exception leaving a destructor would end the process, so a failed DELETE is swallowed.
    try {
        call("DELETE", "/session/" + session_);
    } catch (const std::exception&) {
        // The browser is gone already; the test's clean-up ends what is left.
    }
}

void WebDriver::navigate(const std::string& url) {
    call("POST", "/session/" + session_ + "/url", nlohmann::json{{"url", url}});
}

void WebDriver::click(const std::string& selector) {
    const auto found = call("POST", "/session/" + session_ + "/element",
                            nlohmann::json{{"using", "css selector"}, {"value", selector}});
    // An element reference is an object of one member, named by the protocol.
    const std::string element = found.begin().value().get<std::string>();
    // The protocol wants a JSON object as the body of a POST, so a command without parameters
    // sends {}.
    call("POST", "/session/" + session_ + "/element/" + element + "/click",
         nlohmann::json::object());
}

std::string WebDriver::currentUrl() {
    return call("GET", "/session/" + session_ + "/url").get<std::string>();
}

nlohmann::json WebDriver::call(const std::string& method, const std::string& path,
                               const std::optional<nlohmann::json>& body) {
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   curl_easy_cleanup);
    if (!curl) throw std::runtime_error("webdriver: no curl handle");
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    // curl keeps a pointer to the POSTFIELDS data and makes no copy, so this string has to outlive
    // curl_easy_perform.
    const std::string sent = body ? body->dump() : std::string();
    std::string received;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // The star turns proxies off for every host; otherwise an http_proxy in the environment could
    // catch the loopback requests.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    if (body) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, sent.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(sent.size()));
    }
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
    const CURLcode code = curl_easy_perform(curl.get());
    // Freed before the result is looked at, so the throw below leaks nothing.
    curl_slist_free_all(headers);
    if (code != CURLE_OK)
        throw std::runtime_error("webdriver: " + method + " " + path + ": " +
                                 curl_easy_strerror(code));
    // With exceptions off, bad JSON gives a discarded value, which is no object and so ends in the
    // error below, with the raw answer.
    const auto answer = nlohmann::json::parse(received, nullptr, false);
    if (!answer.is_object() || !answer.contains("value"))
        throw std::runtime_error("webdriver: " + method + " " + path + " answered " + received);
    const auto& value = answer["value"];
    if (value.is_object() && value.contains("error"))
        throw std::runtime_error("webdriver: " + method + " " + path + ": " +
                                 value["error"].dump() + " " + value.value("message", ""));
    return value;
}

}  // namespace pralo::test
