/*
 * Checks macOS calls that describe processes, threads and the system, on a machine with Linux's
 * /proc and thread names. Expected values come from independent sources such as getpid, gettid and
 * the /proc/self/exe link, or from a child started for the purpose. Many tests also pin down the
 * failure side: the return value, which is 0 for some calls and -1 for others, and the errno that
 * goes with it. Threads are joined before their results are compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "MacSdk.h"
#include "support/Eventually.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace pralo::macsim {
namespace {

using pralo::test::TempDir;
using ::testing::Contains;
using ::testing::Not;
namespace fs = std::filesystem;

// Asks twice: with a null buffer the call returns a count of PIDs to make room for, then it fills
// the buffer, whose size is given in bytes. The second count may be smaller, so the vector is cut
// to it.
std::vector<int> allPids() {
    const int room = proc_listallpids(nullptr, 0);
    EXPECT_GT(room, 0);
    std::vector<int> pids(static_cast<std::size_t>(room));
    const int count = proc_listallpids(pids.data(), room * static_cast<int>(sizeof(int)));
    EXPECT_GT(count, 0);
    EXPECT_LE(count, room);
    // The EXPECTs above do not stop the function, and a count of -1 turned into size_t would ask
    // for a huge vector.
    pids.resize(static_cast<std::size_t>(std::max(count, 0)));
    return pids;
}

TEST(ProcListAllPids, ListsProcessesAndNotTheirThreads) {
    std::promise<pid_t> started;
    std::promise<void> listed;
    // The worker reports its thread id and then blocks, so it is surely alive while the list is
    // taken. The promise must be set before the join, or both threads would wait for ever.
    std::thread worker([&] {
        started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        listed.get_future().wait();
    });
    const pid_t thread = started.get_future().get();
    const std::vector<int> pids = allPids();
    listed.set_value();
    worker.join();
    EXPECT_THAT(pids, Contains(getpid()));
    EXPECT_THAT(pids, Contains(getppid()));
    EXPECT_THAT(pids, Not(Contains(thread)));
}

TEST(ProcListAllPids, WritesOnlyWhatItsBufferHolds) {
    int buffer[3] = {-7, -7, -7};
    // With a four-byte int this is 7 bytes, room for one whole PID. The -7 in the next element
    // shows that the partial space was left alone.
    EXPECT_EQ(proc_listallpids(buffer, sizeof(int) + 3), 1);
    EXPECT_GT(buffer[0], 0);
    EXPECT_EQ(buffer[1], -7);
    EXPECT_EQ(proc_listallpids(buffer, 0), 0);
    errno = 0;
    EXPECT_EQ(proc_listallpids(buffer, -4), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(ProcPidpath, GivesThisProcessProgram) {
    char path[PROC_PIDPATHINFO_MAXSIZE];
    const int length = proc_pidpath(getpid(), path, sizeof path);
    const std::string expected = fs::read_symlink("/proc/self/exe").string();
    // The length leaves out the terminating null; the comparison after it also relies on that null
    // being there.
    EXPECT_EQ(length, static_cast<int>(expected.size()));
    EXPECT_EQ(path, expected);
    EXPECT_TRUE(expected.ends_with("test_macos-sim"));
}

// Turns any failure into an empty string, so that the path can be polled.
std::string pidPath(pid_t pid) {
    char path[PROC_PIDPATHINFO_MAXSIZE];
    return proc_pidpath(pid, path, sizeof path) > 0 ? path : "";
}

// Linux names a removed program "<path> (deleted)". A program really named so is still given;
// once removed, it has no path.
TEST(ProcPidpath, GivesNoPathForAProgramRemovedWhileRunning) {
    TempDir dir;
    // The name ends like Linux's own mark. Once the file is removed the link reads "viewer
    // (deleted) (deleted)", so the suffix alone cannot decide whether a program is gone.
    const fs::path program = dir / "viewer (deleted)";
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    const pid_t child = pralo::test::startProgram({program.string(), "60"});
    ASSERT_GT(child, 0);

    // Until a new child has executed its program, it still shows its parent's, so the path may
    // take a moment to become right.
    EXPECT_TRUE(pralo::test::eventually([&] { return pidPath(child) == program.string(); }));
    fs::remove(program);
    char path[PROC_PIDPATHINFO_MAXSIZE];
    errno = 0;
    EXPECT_EQ(proc_pidpath(child, path, sizeof path), 0);
    EXPECT_EQ(errno, ENOENT);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// Sizes of 0 and 1023 are too small and one above the maximum is too large, while INT_MAX, 0 and
// -1 name no process. Failure is a return of 0, not -1.
TEST(ProcPidpath, RefusesWhatTheRealCallRefuses) {
    struct Case {
        int pid;
        std::uint32_t size;
        int error;
    };
    for (const Case& c :
         {Case{getpid(), 1023, ENOMEM}, Case{getpid(), 0, ENOMEM},
          Case{getpid(), PROC_PIDPATHINFO_MAXSIZE + 1, EOVERFLOW},
          Case{INT_MAX, PROC_PIDPATHINFO_MAXSIZE, ESRCH}, Case{0, PROC_PIDPATHINFO_MAXSIZE, ESRCH},
          Case{-1, PROC_PIDPATHINFO_MAXSIZE, ESRCH}}) {
        // One byte above the maximum, so that even the largest size in the table is truthful about
        // the buffer.
        char path[PROC_PIDPATHINFO_MAXSIZE + 1];
        errno = 0;
        EXPECT_EQ(proc_pidpath(c.pid, path, c.size), 0) << c.pid << " " << c.size;
        EXPECT_EQ(errno, c.error) << c.pid << " " << c.size;
    }
}

std::string nameOfThisThread() {
    // Linux keeps 15 bytes of a thread's name and a null.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

TEST(PthreadSetnameNp, NamesTheCallingThreadOnly) {
    const std::string mainName = nameOfThisThread();
    int result = -1;
    std::string named;
    std::thread worker([&] {
        // The macOS form takes no thread argument and names its caller, so it has to run inside
        // the worker. Both variables are read after the join.
        result = pthread_setname_np("pralo.journal");
        named = nameOfThisThread();
    });
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(named, "pralo.journal");
    EXPECT_EQ(nameOfThisThread(), mainName);
}

TEST(PthreadSetnameNp, CutsALongNameWithoutSplittingACharacter) {
    struct Case {
        const char* given;
        const char* kept;
    };
    // "pralo.deferred-flushes" has 22 bytes and keeps its first 15. In the second case 8 bytes and
    // four two-byte letters make 16, so a cut at 15 would split the last letter and 14 remain. A
    // null name must clear the one a new thread inherits from its creator.
    for (const Case& c :
         {Case{"pralo.deferred-flushes", "pralo.deferred-"},
          // 14 bytes and a two-byte letter: the letter goes whole.
          Case{"pralo.ab\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "pralo.ab\xc3\xa9\xc3\xa9\xc3\xa9"},
          Case{nullptr, ""}}) {
        std::string named;
        int result = -1;
        std::thread worker([&] {
            result = pthread_setname_np(c.given);
            named = nameOfThisThread();
        });
        worker.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(named, c.kept);
    }
}

// The boot session's UUID, as macOS names it: the same text for every caller until the system
// starts again; nothing else is given.
TEST(Sysctlbyname, GivesTheBootSessionAndNothingElse) {
    std::size_t size = 0;
    // A null buffer asks for the size alone: 36 characters and a null make 37.
    ASSERT_EQ(sysctlbyname("kern.bootsessionuuid", nullptr, &size, nullptr, 0), 0);
    EXPECT_EQ(size, 37u);
    char id[64] = {};
    // Goes in as the buffer's room and comes back as the bytes used.
    std::size_t room = sizeof id;
    ASSERT_EQ(sysctlbyname("kern.bootsessionuuid", id, &room, nullptr, 0), 0);
    EXPECT_EQ(room, 37u);
    const std::string text(id);
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << text;

    char little[8];
    std::size_t small = sizeof little;
    EXPECT_EQ(sysctlbyname("kern.bootsessionuuid", little, &small, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(sysctlbyname("kern.hostname", id, &room, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // A new value is passed here, and the setting cannot be written.
    EXPECT_EQ(sysctlbyname("kern.bootsessionuuid", nullptr, &size, id, 4), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST(ProcPidinfo, TellsWhoAProcessIs) {
    proc_bsdshortinfo info{};
    // Success returns the number of bytes filled in, which is the whole struct; the failures below
    // return 0.
    ASSERT_EQ(proc_pidinfo(::getpid(), PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof info),
              static_cast<int>(sizeof info));
    EXPECT_EQ(info.pbsi_pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(info.pbsi_ppid, static_cast<uint32_t>(::getppid()));
    EXPECT_EQ(info.pbsi_uid, ::geteuid());

    EXPECT_EQ(proc_pidinfo(::getpid(), 1, 0, &info, sizeof info), 0);
    EXPECT_EQ(errno, EINVAL);
    // Four bytes cannot hold the struct, so the call must refuse and not fill in a part.
    EXPECT_EQ(proc_pidinfo(::getpid(), PROC_PIDT_SHORTBSDINFO, 0, &info, 4), 0);
    EXPECT_EQ(errno, EINVAL);
    // Linux PIDs stay far below INT_MAX, so no process can have this one.
    EXPECT_EQ(proc_pidinfo(INT_MAX, PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof info), 0);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace pralo::macsim
