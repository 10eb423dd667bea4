/* The macOS calls that the platform layer's macOS code makes, given on Linux over Linux's own, so
 * that code compiles and runs here. A macOS source includes this in place of the SDK's headers,
 * after its other system headers: it includes the Linux ones it needs, declares the calls with
 * the macOS types and signatures, and last takes over two names (see the end). A Mac build uses
 * the real SDK and never sees this file. */
#ifndef PRALO_MACOS_SIM_MACSDK_H
#define PRALO_MACOS_SIM_MACSDK_H

#if defined(__APPLE__)
#error "MacSdk.h stands in for the macOS SDK on Linux; a Mac build includes the SDK's headers"
#endif

#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Files ---- */

/* renameatx_np: renameat with flags. RENAME_EXCL fails with EEXIST when `to` exists and leaves
 * both names as they were. RENAME_SWAP is not given here (ENOTSUP); with RENAME_EXCL, or with a
 * bit neither of them has, the call fails with EINVAL. */
#define RENAME_SWAP 0x00000002u
#define RENAME_EXCL 0x00000004u
int renameatx_np(int fromfd, const char* from, int tofd, const char* to, unsigned int flags);

/* fcntl commands. F_FULLFSYNC flushes the file to the drive (fsync here), F_BARRIERFSYNC orders
 * it against later writes (fdatasync here); the argument is ignored. Both fail with EBADF on a
 * descriptor that is not open. Every other command goes to Linux's fcntl with its argument. */
#define F_FULLFSYNC 51
#define F_BARRIERFSYNC 85
int pralo_macsim_fcntl(int fd, int cmd, ...);

/* pthread_setname_np(name): names the calling thread (macOS's one-argument form). Linux keeps 15
 * bytes of a name; a longer one is cut at a character boundary, as macOS cuts past 63. NULL
 * clears the name. Returns 0 or an error number. */
int pralo_macsim_pthread_setname_np(const char* name);

/* ---- Processes ---- */

/* proc_listallpids: fills `buffer` with the ids of the processes running now, as many as
 * `buffersize` bytes hold, and returns how many it wrote. With a NULL buffer it returns how many
 * ids a buffer needs room for (a few more than run now, for those that start meanwhile). -1 and
 * errno on failure. */
int proc_listallpids(void* buffer, int buffersize);

/* proc_pidpath: the path of the process's program, NUL-terminated; returns its length, or 0 and
 * errno: ESRCH (no such process, or one without a program), EPERM (not ours to read), ENOENT
 * (its program's file was removed), ENOMEM (buffer under 1024 bytes), EOVERFLOW (buffer over
 * PROC_PIDPATHINFO_MAXSIZE), ENAMETOOLONG (the path does not fit). */
#define PROC_PIDPATHINFO_MAXSIZE 4096
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);

/* proc_pidinfo with PROC_PIDT_SHORTBSDINFO: who a process is. Only the fields the callers read
 * are given here (a Mac's SDK has more). Returns the bytes filled, sizeof(struct
 * proc_bsdshortinfo), or 0 and errno: ESRCH (no such process), EINVAL (another flavour, or a
 * buffer too small). */
#define PROC_PIDT_SHORTBSDINFO 13
struct proc_bsdshortinfo {
    uint32_t pbsi_pid;  /* the process */
    uint32_t pbsi_ppid; /* its parent */
    uid_t pbsi_uid;     /* its effective user */
    gid_t pbsi_gid;     /* its effective group */
};
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);

/* sysctlbyname: reads a system value by name; only "kern.bootsessionuuid" is given here (the
 * UUID of this boot of the system, upper-case, NUL-terminated). With a NULL `oldp` it sets
 * *oldlenp to the size the value needs. 0, or -1 and errno: ENOENT (another name), EPERM (a value
 * to set), ENOMEM (the buffer is too small: *oldlenp still says how much it holds), EFAULT (a NULL
 * oldlenp). */
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

/* ---- Sockets ---- */

/* getpeereid: the effective user and group of the peer of a connected (or listening) Unix-domain
 * stream socket. 0, or -1 and errno: EBADF, ENOTSOCK, ENOTCONN, EINVAL (not a Unix-domain
 * stream socket), EFAULT (a NULL pointer). */
int getpeereid(int socket, uid_t* euid, gid_t* egid);

/* ---- Random bytes ---- */

#ifdef PRALO_MACSIM_OWN_ARC4RANDOM
/* Fills `buf` from the kernel's random source; never fails. Only where the C library lacks it. */
void arc4random_buf(void* buf, size_t nbytes);
#endif

/* ---- CoreFoundation: what reading a bundle takes ---- */

typedef unsigned char Boolean;
typedef unsigned char UInt8;
typedef long CFIndex;
typedef uint32_t CFStringEncoding;
typedef const void* CFTypeRef;
typedef const struct PraloMacSimAllocator* CFAllocatorRef;
typedef const struct PraloMacSimString* CFStringRef;
typedef const struct PraloMacSimURL* CFURLRef;
typedef struct PraloMacSimBundle* CFBundleRef;

enum { kCFNotFound = -1 };
enum { kCFStringEncodingUTF8 = 0x08000100 };

/* The only allocator: every object comes from the default one. */
extern const CFAllocatorRef kCFAllocatorDefault;

/* Drops the caller's ownership of an object it got from a Create or Copy call; the last owner's
 * release frees it. NULL, or an object that is not one, ends the process (as on macOS). */
void CFRelease(CFTypeRef cf);

/* The length in UTF-16 code units. */
CFIndex CFStringGetLength(CFStringRef theString);
/* The most bytes `length` UTF-16 units take in `encoding`, without the terminating NUL;
 * kCFNotFound when that does not fit in a CFIndex or the encoding is not UTF-8. */
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
/* Copies the string, NUL-terminated, into `buffer`; false when it does not fit or the encoding
 * is not UTF-8. */
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);

/* A file URL for a path of `bufLen` bytes (no NUL among them); a relative path is relative to the
 * working folder at the time of the call. NULL for an empty path. */
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean isDirectory);
/* The URL's path, NUL-terminated, without a trailing slash; a relative URL gives its path as
 * made unless `resolveAgainstBase`. False when it does not fit in `maxBufLen` bytes. */
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                         CFIndex maxBufLen);

/* The bundle at a folder, read from its Contents/Info.plist (XML or binary property list, whose
 * top object is a dictionary). NULL when the folder has none that parses. */
CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);
/* CFBundleIdentifier; the bundle owns it (no release). NULL when absent or not a string. */
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
/* Contents/MacOS/<CFBundleExecutable>, owned by the caller. The name is taken as the Info.plist
 * gives it. NULL when it is absent, not a string, or names no file. */
CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);

/* ---- Launch Services ---- */

typedef int32_t OSStatus;
enum { noErr = 0, paramErr = -50 };
enum { kLSUnknownErr = -10810, kLSApplicationNotFoundErr = -10814 };

/* Opens an application bundle: its program starts detached from the caller (a session of its
 * own, standard streams on /dev/null, no other descriptor, working folder "/"), and nothing here
 * waits for it. noErr once the program runs; kLSApplicationNotFoundErr when the URL is not a
 * bundle with a program that starts; paramErr for a NULL URL; kLSUnknownErr when the system
 * cannot start a process. `outLaunchedURL`, unless NULL, gets the bundle's URL (the caller's to
 * release) on success and NULL otherwise. An application already running is started again. */
OSStatus LSOpenCFURLRef(CFURLRef inURL, CFURLRef* outLaunchedURL);

#ifdef __cplusplus
}
#endif

/* Linux's fcntl and its two-argument pthread_setname_np cannot be replaced, so their names are
 * taken over from here on: a system header read after this one could not declare them. */
#define fcntl(...) pralo_macsim_fcntl(__VA_ARGS__)
#define pthread_setname_np(name) pralo_macsim_pthread_setname_np(name)

#endif /* PRALO_MACOS_SIM_MACSDK_H */
