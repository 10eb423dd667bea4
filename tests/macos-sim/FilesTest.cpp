/*
 * Checks macOS file calls where Linux does the work: renameatx_np with its flags, and fcntl with
 * the two macOS flush commands as well as ordinary Linux ones. The fixture makes and opens two
 * folders before a test body runs and closes them after it, and the tests pass those descriptors
 * with bare file names. The rename cases are rows of a table run through one body, which compares
 * the result, errno and what then stands in both folders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "MacSdk.h"
#include "support/TempDir.hpp"

namespace pralo::macsim {
namespace {

using pralo::test::readFile;
using pralo::test::TempDir;
using pralo::test::writeFile;
namespace fs = std::filesystem;

// A staging folder and an incoming folder held open, as the platform code holds them: names are
// resolved relative to each descriptor.
class HeldFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(dir / "staging");
        fs::create_directory(dir / "incoming");
        staging = ::open((dir / "staging").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        incoming = ::open((dir / "incoming").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A fatal failure here makes googletest skip the test body, so no test goes on with a
        // descriptor of -1. TearDown still runs.
        ASSERT_GE(staging, 0);
        ASSERT_GE(incoming, 0);
    }
    void TearDown() override {
        ::close(staging);
        ::close(incoming);
    }

    TempDir dir;
    // If creating a folder throws before the opens, TearDown still closes both members; at -1 that
    // close merely fails instead of hitting a descriptor in use.
    int staging = -1;
    int incoming = -1;
};

// One row of the rename table. target is what stands at incoming/image.dcm before the call, error
// is the errno expected after it, and name becomes part of the test's name, so it must be unique
// and free of spaces.
struct RenameCase {
    const char* name;
    unsigned flags;
    enum { none, file, folder } target;
    int error;  // 0: renamed
};

// googletest finds this by argument-dependent lookup; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const RenameCase& c, std::ostream* out) {
    *out << c.name;
}

// HeldFolders derives from plain Test so that the TEST_F tests can share it; the parameter is
// mixed in here instead.
class RenameatxNp : public HeldFolders, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(RenameatxNp, RenamesOrLeavesBothNamesAsTheyWere) {
    const RenameCase& c = GetParam();
    writeFile(dir / "staging" / "image.part", "new image");
    if (c.target == RenameCase::file) writeFile(dir / "incoming" / "image.dcm", "delivered image");
    if (c.target == RenameCase::folder) fs::create_directory(dir / "incoming" / "image.dcm");

    const int result = renameatx_np(staging, "image.part", incoming, "image.dcm", c.flags);
    // Saved at once, because the assertions and file calls below may change errno.
    const int error = errno;

    if (c.error == 0) {
        EXPECT_EQ(result, 0) << std::strerror(error);
        // With a file already at the target this also proves replacement: "delivered image" must
        // have given way to "new image".
        EXPECT_EQ(readFile(dir / "incoming" / "image.dcm"), "new image");
        EXPECT_FALSE(fs::exists(dir / "staging" / "image.part"));
        return;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, c.error) << std::strerror(error);
    // A refused rename must have no side effect, so the source is read back and the target is
    // compared with what was set up.
    EXPECT_EQ(readFile(dir / "staging" / "image.part"), "new image");
    if (c.target == RenameCase::file) {
        EXPECT_EQ(readFile(dir / "incoming" / "image.dcm"), "delivered image");
    } else if (c.target == RenameCase::folder) {
        EXPECT_TRUE(fs::is_directory(dir / "incoming" / "image.dcm"));
    } else {
        EXPECT_FALSE(fs::exists(dir / "incoming" / "image.dcm"));
    }
}

// SWAP alone gives ENOTSUP but SWAP with EXCL gives EINVAL, so a contradictory pair of flags must
// be rejected before support for swapping is considered.
INSTANTIATE_TEST_SUITE_P(
    Flags, RenameatxNp,
    ::testing::Values(RenameCase{"ExclOntoAFile", RENAME_EXCL, RenameCase::file, EEXIST},
                      RenameCase{"ExclOntoAFolder", RENAME_EXCL, RenameCase::folder, EEXIST},
                      RenameCase{"ExclOntoAFreeName", RENAME_EXCL, RenameCase::none, 0},
                      RenameCase{"NoFlagsReplaces", 0, RenameCase::file, 0},
                      RenameCase{"SwapIsNotGivenHere", RENAME_SWAP, RenameCase::file, ENOTSUP},
                      RenameCase{"SwapWithExcl", RENAME_SWAP | RENAME_EXCL, RenameCase::file,
                                 EINVAL},
                      RenameCase{"UnknownFlag", 0x100, RenameCase::none, EINVAL}),
    [](const ::testing::TestParamInfo<RenameCase>& info) { return std::string(info.param.name); });

TEST_F(HeldFolders, RenameatxNpTellsAMissingSource) {
    errno = 0;
    // The target name is free, so EXCL has nothing to object to and the error can come only from
    // the source.
    EXPECT_EQ(renameatx_np(staging, "gone.part", incoming, "image.dcm", RENAME_EXCL), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(HeldFolders, FullAndBarrierFsyncFlushAFileAndAFolder) {
    const int file = ::openat(staging, "image.part", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "DICM", 4), 4);
    EXPECT_EQ(fcntl(file, F_BARRIERFSYNC), 0);
    EXPECT_EQ(fcntl(file, F_FULLFSYNC), 0);
    ::close(file);
    // The folder was opened with O_RDONLY, so the flush commands must also work on a descriptor
    // that cannot be written.
    EXPECT_EQ(fcntl(incoming, F_FULLFSYNC), 0);
    EXPECT_EQ(fcntl(incoming, F_BARRIERFSYNC), 0);
}

TEST_F(HeldFolders, FullAndBarrierFsyncFailOnAClosedDescriptor) {
    const int file = ::openat(staging, "image.part", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    // Nothing is opened after the close, so the number stays unused. errno is cleared for both
    // commands, so the second cannot pass on the EBADF left by the first.
    for (const int command : {F_FULLFSYNC, F_BARRIERFSYNC}) {
        errno = 0;
        EXPECT_EQ(fcntl(file, command), -1);
        EXPECT_EQ(errno, EBADF);
    }
}

// The redirect must hand Linux each argument as its command takes it: an int, a pointer, or
// nothing.
TEST_F(HeldFolders, FcntlPassesEveryOtherCommandToLinux) {
    // O_CLOEXEC makes the F_SETFD to 0 below a real change, and O_APPEND gives F_GETFL a bit to
    // show.
    const int file = ::openat(staging, "locked", O_CREAT | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);

    EXPECT_EQ(fcntl(file, F_SETFD, 0), 0);
    EXPECT_EQ(fcntl(file, F_GETFD), 0);
    EXPECT_EQ(fcntl(file, F_SETFD, FD_CLOEXEC), 0);
    EXPECT_EQ(fcntl(file, F_GETFD), FD_CLOEXEC);
    EXPECT_TRUE(fcntl(file, F_GETFL) & O_APPEND);

    // Takes an int: the copy gets the lowest free number from 100 up. Were the argument lost, a
    // small number would come back.
    const int copy = fcntl(file, F_DUPFD_CLOEXEC, 100);
    EXPECT_GE(copy, 100);
    EXPECT_EQ(fcntl(copy, F_GETFD), FD_CLOEXEC);
    ::close(copy);

    // A lock through one open file, seen through another.
    struct flock lock {};
    // The remaining fields stay zero: start 0 with length 0 covers the whole file, and the F_OFD
    // commands require l_pid to be 0.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(file, F_OFD_SETLK, &lock), 0);
    const int other = ::openat(staging, "locked", O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    struct flock probe {};
    // Such locks belong to the open file, not the process, so a second openat in the same process
    // conflicts. The kernel overwrites F_RDLCK with the blocking lock's F_WRLCK; with no conflict
    // it would write F_UNLCK.
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(other, F_OFD_GETLK, &probe), 0);
    EXPECT_EQ(probe.l_type, F_WRLCK);
    ::close(other);
    ::close(file);

    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    EXPECT_EQ(fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK), 0);
    EXPECT_TRUE(fcntl(pipeEnds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_GT(fcntl(pipeEnds[0], F_GETPIPE_SZ), 0);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

}  // namespace
}  // namespace pralo::macsim
