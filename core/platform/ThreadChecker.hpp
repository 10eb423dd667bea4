#pragma once

#include <atomic>
#include <thread>

namespace pralo {

// Remembers one thread: the one that made it, or after `detach` the next one to ask. Several
// threads may ask at once; the first to ask a detached checker binds it.
class ThreadChecker {
  public:
    ThreadChecker() = default;
    ThreadChecker(const ThreadChecker&) = delete;
    ThreadChecker& operator=(const ThreadChecker&) = delete;

    // True on the remembered thread; a detached checker remembers the caller and says true.
    bool calledOnValidThread() const;
    // Forgets the thread, so that the next caller binds it: work handed to another thread.
    void detach() { owner_.store(std::thread::id{}); }

  private:
    mutable std::atomic<std::thread::id> owner_{std::this_thread::get_id()};
};

// While it lives, the thread that made it counts as a main thread: the connector has one, and a
// test's thread that runs no connector does not. Registrations may nest and overlap.
class MainThreadRegistration {
  public:
    MainThreadRegistration();
    ~MainThreadRegistration();
    MainThreadRegistration(const MainThreadRegistration&) = delete;
    MainThreadRegistration& operator=(const MainThreadRegistration&) = delete;

  private:
    const std::thread::id thread_ = std::this_thread::get_id();
};

// Whether a live registration names the calling thread.
bool onRegisteredMainThread();

// Stops the program with `rule` and the caller's place on stderr, unless `held`. The place comes
// from the macro below: clang 14 with libstdc++ 12 has no std::source_location.
void checkThreadRule(bool held, const char* rule, const char* file, int line);

}  // namespace pralo

// Debug builds stop the program when a thread rule does not hold; release builds do not evaluate
// `held` at all (looking up the registrations takes a lock).
#ifdef NDEBUG
#define PRALO_ASSERT_THREAD(held, rule) static_cast<void>(sizeof(static_cast<bool>(held)))
#else
#define PRALO_ASSERT_THREAD(held, rule) \
    ::pralo::checkThreadRule(static_cast<bool>(held), rule, __FILE__, __LINE__)
#endif
