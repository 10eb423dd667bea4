/*
 * Stands in for the connector's host and its settings, all in memory. Posted tasks wait in a queue
 * until the test's thread runs them in runUntil or drain, while the window calls record what they
 * were given for the test to read.
 */
#include "support/TestShell.hpp"

#include <utility>

namespace pralo::test {

void TestShell::post(std::function<void()> task) {
    // `push` is done with the shell before the task can be taken: the test may destroy the shell
    // once it ran the task.
    tasks_.push(std::move(task));
}

void TestShell::setStatusText(const std::string& text) {
    onMain();
    status = text;
    texts.push_back(text);
}

void TestShell::setProgress(double fraction) {
    onMain();
    progress = fraction;
    bar.push_back(fraction);
}

void TestShell::chooseFolder(const std::filesystem::path& start, const std::string& message,
                             FolderAnswer answered) {
    onMain();
    ++chooserShown;
    chooserStart = start;
    chooserMessage = message;
    if (answerLater) {
        open_ = std::move(answered);
        return;
    }
    // Answers before chooseFolder returns, so the caller's callback runs inside its own call.
    answered(folderAnswer);
}

void TestShell::answerChooser() {
    // Emptied before the call, so the callback may open the chooser again and a second
    // answerChooser does nothing.
    auto answered = std::exchange(open_, nullptr);
    if (answered) answered(folderAnswer);
}

bool TestShell::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    onMain();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (tasks_.runOne()) continue;
        // Reached only when no task was ready, so queued tasks still run after the limit has
        // passed.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        tasks_.waitFor(std::chrono::milliseconds(10));
    }
    return true;
}

void TestShell::drain() {
    onMain();
    while (tasks_.runOne()) {
    }
}

std::optional<std::string> MemorySettings::text(const std::string& key) {
    auto found = values.find(key);
    // A key that holds a number reads as absent; std::get would throw on it.
    if (found == values.end() || !std::holds_alternative<std::string>(found->second))
        return std::nullopt;
    return std::get<std::string>(found->second);
}

void MemorySettings::setText(const std::string& key, const std::string& value) {
    values[key] = value;
}

std::optional<long long> MemorySettings::integer(const std::string& key) {
    auto found = values.find(key);
    if (found == values.end() || !std::holds_alternative<long long>(found->second))
        return std::nullopt;
    return std::get<long long>(found->second);
}

void MemorySettings::setInteger(const std::string& key, long long value) {
    // Replaces a text under the same key, which text() then no longer finds.
    values[key] = value;
}

}  // namespace pralo::test
