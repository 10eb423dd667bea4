// Only this file sees spdlog: the rest of the connector writes lines through the functions of
// the header. The log's files are closed on exec, so a viewer the connector starts holds none.
#define SPDLOG_PREVENT_CHILD_FD
#include "platform/SupportLog.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace pralo::supportLog {

namespace {

using Clock = std::chrono::steady_clock;

// Lines waiting for the disk; beyond this the oldest go.
constexpr std::size_t queueLines = 8192;
// A line repeated after this long is written again rather than only counted.
constexpr auto repeatWindow = std::chrono::minutes(1);

struct State {
    std::mutex lock;  // guards everything below
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::async_logger> logger;
    std::filesystem::path file;
    std::string last;
    spdlog::level::level_enum lastLevel = spdlog::level::info;
    Clock::time_point lastWritten;
    std::size_t repeats = 0;
};

State& state() {
    static State* const shared = new State;  // never destroyed: lines may come during exit
    return *shared;
}

std::string printable(std::string_view line) {
    std::string text(line);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

void flushRepeats(State& s) {
    if (s.repeats == 0 || !s.logger) return;
    s.logger->log(s.lastLevel, "(the line before came {} more time{})", s.repeats,
                  s.repeats == 1 ? "" : "s");
    s.repeats = 0;
}

void write(spdlog::level::level_enum level, std::string_view line) {
    State& s = state();
    std::lock_guard held(s.lock);
    if (!s.logger) return;
    std::string text = printable(line);
    const auto now = Clock::now();
    if (text == s.last && level == s.lastLevel && now - s.lastWritten < repeatWindow) {
        ++s.repeats;
        return;
    }
    flushRepeats(s);
    s.logger->log(level, "{}", text);
    s.last = std::move(text);
    s.lastLevel = level;
    s.lastWritten = now;
}

// New files are made owner-only before the library opens them, and kept so however they came.
spdlog::file_event_handlers ownerOnlyFiles() {
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& name) {
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    };
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
        const int fd = ::fileno(stream);
        ::fchmod(fd, 0600);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    };
    return handlers;
}

void closeLocked(State& s) {
    flushRepeats(s);
    s.logger.reset();
    // The pool's thread writes every line still queued before it ends.
    s.pool.reset();
    s.file.clear();
    s.last.clear();
}

}  // namespace

bool open(const std::filesystem::path& folder, std::string& error, bool rotating) {
    State& s = state();
    std::lock_guard held(s.lock);
    closeLocked(s);
    const std::filesystem::path file = folder / fileName;
    try {
        spdlog::sink_ptr sink;
        if (rotating) {
            sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                file.string(), fileLimit, keptFiles, false, ownerOnlyFiles());
        } else {
            sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false,
                                                                       ownerOnlyFiles());
        }
        auto pool = std::make_shared<spdlog::details::thread_pool>(
            queueLines, 1, [] { ::pthread_setname_np(::pthread_self(), "pralo.log"); });
        auto logger = std::make_shared<spdlog::async_logger>(
            "pralo", std::move(sink), pool, spdlog::async_overflow_policy::overrun_oldest);
        logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %z %-7l %v");
        logger->set_level(spdlog::level::info);
        // Every line reaches the file at once (on the log's thread): a crash loses none written.
        logger->flush_on(spdlog::level::info);
        // A disk that fails later must not print to a terminal nobody reads, nor stop anything.
        logger->set_error_handler([](const std::string&) {});
        s.pool = std::move(pool);
        s.logger = std::move(logger);
        s.file = file;
        return true;
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
}

void close() {
    State& s = state();
    std::lock_guard held(s.lock);
    closeLocked(s);
}

std::filesystem::path file() {
    State& s = state();
    std::lock_guard held(s.lock);
    return s.file;
}

void info(std::string_view line) {
    write(spdlog::level::info, line);
}

void warn(std::string_view line) {
    write(spdlog::level::warn, line);
}

}  // namespace pralo::supportLog
