/* MacSdk.h as a C source sees it: the calls below compile only when the header's declarations
 * and macros are C. */
#include "MacSdk.h"

/* The flush a Mac build makes before a rename, through the fcntl macro. */
int macsimFullSyncFromC(int fd) {
    return fcntl(fd, F_FULLFSYNC);
}

/* The length of a bundle's identifier, or -1 when it has none. */
long macsimIdentifierLengthFromC(const char* folder, long size) {
    CFURLRef url =
        CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, (const UInt8*)folder, size, 1);
    CFBundleRef bundle;
    CFStringRef identifier;
    long length = -1;
    if (!url) return -1;
    bundle = CFBundleCreate(kCFAllocatorDefault, url);
    CFRelease(url);
    if (!bundle) return -1;
    identifier = CFBundleGetIdentifier(bundle);
    if (identifier) length = CFStringGetLength(identifier);
    CFRelease(bundle);
    return length;
}
