// Only this file sees spdlog: the rest of the connector writes lines through the functions of
// the header. The log's files are closed on exec, so a viewer the connector starts holds none.
#include "platform/SupportLog.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>

#include "platform/Folder.hpp"
#include "platform/System.hpp"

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

std::string rotatedName(std::size_t index) {
    return index == 0 ? std::string(fileName) : "connector." + std::to_string(index) + ".log";
}

// What an unusable connector.log is, in words.
std::string refusal(const std::error_code& error) {
    const std::string name(fileName);
    if (error == std::errc::too_many_symbolic_link_levels) return name + " is a symbolic link";
    if (error == std::errc::invalid_argument) return name + " is not a regular file";
    if (error == std::errc::operation_not_permitted) return name + " belongs to another user";
    if (error == std::errc::too_many_links) return name + " has another name (a hard link)";
    return name + " cannot be opened: " + error.message();
}

// The log's file, opened relative to the checked folder as the journal is (no link followed, no
// wait on a FIFO, only a regular file of this user's with one name). Each line is one appending
// write, so lines of other starts writing at the same time never mix with these. The rotating
// one measures the file itself before each line: what other starts appended counts as well.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    FileSink(Folder folder, File file, bool rotating)
        : folder_(std::move(folder)), file_(std::move(file)), rotating_(rotating) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        if (rotating_) rotateWhenFull(line.size());
        // A full or failing disk drops the line; nothing else stops.
        (void)file_.writeAll(std::string_view(line.data(), line.size()));
    }
    void flush_() override {}  // every line is written at once

  private:
    void rotateWhenFull(std::size_t adding) {
        const auto facts = file_.facts();
        if (!facts || facts->size == 0 || facts->size + adding <= fileLimit) return;
        for (std::size_t index = keptFiles; index > 0; --index) {
            const auto moved = folder_.renameReplacing(rotatedName(index - 1), rotatedName(index));
            if (!moved && moved.error() != std::errc::no_such_file_or_directory)
                return;  // tried again at the next line
        }
        // Without a new file the line goes after the others in the one just rotated; the next
        // line rotates that one on and tries again.
        if (auto next = folder_.openOwnFileToAppend(std::string(fileName)))
            file_ = std::move(*next);
    }

    const Folder folder_;
    File file_;
    const bool rotating_;
};

void closeLocked(State& s) {
    flushRepeats(s);
    s.logger.reset();
    // The pool's thread writes every line still queued before it ends.
    s.pool.reset();
    s.file.clear();
    s.last.clear();
}

// A process that ends without `close` (a return from main, exit) still writes what waits: the
// count of a repeated line, and the lines the log's thread has not written yet.
void closeAtExit() {
    close();
}

}  // namespace

Result<void, std::string> open(const std::filesystem::path& folder, bool rotating) {
    using Opened = Result<void, std::string>;
    // Registered once a log was opened, so it runs before whatever spdlog set up for it goes.
    static const bool closesAtExit = std::atexit(closeAtExit) == 0;
    (void)closesAtExit;
    State& s = state();
    std::lock_guard held(s.lock);
    closeLocked(s);
    auto own = Folder::openOwn(folder);
    if (!own) return Opened("the folder is not this user's own: " + own.error().message());
    auto file = own->openOwnFileToAppend(std::string(fileName));
    if (!file) return Opened(refusal(file.error()));
    try {
        auto sink = std::make_shared<FileSink>(std::move(*own), std::move(*file), rotating);
        auto pool = std::make_shared<spdlog::details::thread_pool>(
            queueLines, 1, [] { nameThisThread("pralo.log"); });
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
        s.file = folder / fileName;
        return Opened();
    } catch (const std::exception& thrown) {
        return Opened(thrown.what());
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
