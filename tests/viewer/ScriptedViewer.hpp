/*
 * Runs a real HTTP server inside the test process, so client code can be tested over a socket
 * without a viewer. A test sets the reply with answer(), points the code under test at port(),
 * then looks at what arrived through requests(). The handler runs on the server's threads while
 * the test runs on its own, so the script, the status and the recorded requests share one mutex.
 * The free functions at the end build reply bodies to pass to answer().
 */
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace pralo::test {

// An XML-RPC server on [::1] (ephemeral port) that records each request and answers with
// whatever the test scripts.
class ScriptedViewer {
  public:
    struct Request {
        std::string method;  // the HTTP method
        std::string path;
        std::string contentType;
        std::string body;
    };
    using Script = std::function<std::string(const std::string& body)>;

    ScriptedViewer() {
        server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            Script script;
            int status = 0;
            {
                // The lock covers only the recording and the copying. The script runs after it is
                // released, so a script may itself call answer() or requests() without deadlock.
                // Recording comes before the reply, so a client that has its answer finds its
                // request listed.
                std::lock_guard lock(mutex_);
                requests_.push_back({request.method, request.path,
                                     request.get_header_value("Content-Type"), request.body});
                script = script_;
                status = status_;
            }
            response.status = status;
            response.set_content(script(request.body), "text/xml");
        });
        port_ = server_.bind_to_any_port("::1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is lost on a server that has not started listening yet.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ScriptedViewer() {
        // stop() makes listen_after_bind() return, which lets join() finish. Both must happen
        // before the members go, because the handler uses them through this.
        server_.stop();
        thread_.join();
    }
    ScriptedViewer(const ScriptedViewer&) = delete;
    ScriptedViewer& operator=(const ScriptedViewer&) = delete;

    int port() const { return port_; }

    void answer(std::string body, int status = 200) {
        // The same body is returned for each request until the next call of answer().
        answer([body = std::move(body)](const std::string&) { return body; }, status);
    }
    void answer(Script script, int status = 200) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
        status_ = status;
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    Script script_ = [](const std::string&) { return std::string(); };
    int status_ = 200;
    std::vector<Request> requests_;
};

// A reply struct: "<methodResponse>...<struct>" + members + "</struct>...".
inline std::string replyWith(const std::string& members) {
    return "<methodResponse><params><param><value><struct>" + members +
           "</struct></value></param></params></methodResponse>";
}

// The value goes in unescaped, so it can be plain text or nested XML such as an array.
inline std::string member(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}

}  // namespace pralo::test
