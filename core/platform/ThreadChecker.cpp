/*
 * Compares the calling thread's id with remembered ones: a checker keeps one owner in an atomic,
 * while registrations share a process-wide list behind a mutex. A registration's end removes its
 * entry, so lookups see live ones only.
 */
#include "platform/ThreadChecker.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace pralo {

namespace {

struct Registry {
    std::mutex lock;
    std::vector<std::thread::id> threads;  // one entry per live registration
};

Registry& registry() {
    static Registry* const instance = new Registry;  // never destroyed: threads may outlive exit
    return *instance;
}

}  // namespace

bool ThreadChecker::calledOnValidThread() const {
    const auto self = std::this_thread::get_id();
    std::thread::id bound;
    // `bound` starts as the id of no thread, the value detach stores. A failed exchange loads the
    // real owner into it for the comparison below; the strong form cannot fail spuriously and
    // leave it empty.
    if (owner_.compare_exchange_strong(bound, self)) return true;  // was detached
    return bound == self;
}

MainThreadRegistration::MainThreadRegistration() {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.threads.push_back(thread_);
}

MainThreadRegistration::~MainThreadRegistration() {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    // Removes one entry, not every equal one, so a nested registration of the same thread still
    // counts.
    r.threads.erase(std::find(r.threads.begin(), r.threads.end(), thread_));
}

bool onRegisteredMainThread() {
    const auto self = std::this_thread::get_id();
    auto& r = registry();
    std::lock_guard guard(r.lock);
    return std::find(r.threads.begin(), r.threads.end(), self) != r.threads.end();
}

void checkThreadRule(bool held, const char* rule, const char* file, int line) {
    if (held) return;
    std::fprintf(stderr, "%s:%d: thread rule broken: %s\n", file, line, rule);
    std::abort();
}

}  // namespace pralo
