#pragma once

// The macOS interfaces the platform's macOS side calls. A Mac builds against its SDK; Linux
// builds the same code against the stand-in in macos-sim/, whose header declares only these.
#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/CoreServices.h>
#include <fcntl.h>
#include <libproc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>
#else
#include "MacSdk.h"
#endif
