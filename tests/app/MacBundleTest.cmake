# The Mac bundle's Info.plist, as CMake fills the template, and its icon, held to what a Mac needs:
# the system hands pralo-osirix URLs to the bundle only when its URL type names that scheme, and
# Launch Services runs the program the Info.plist names. Read with Python's plistlib, a reader
# that is not ours; the project's own reader has its test beside the viewer's bundles.
#
#   cmake -DPLIST=<filled Info.plist> -DICNS=<icon> -DVERSION=<x.y.z> -P MacBundleTest.cmake
set(check [=[
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    p = plistlib.load(f)
want = {
    "CFBundleExecutable": "Pralo OsiriX",
    "CFBundleIdentifier": "com.pralo.connector",
    "CFBundleName": "Pralo OsiriX",
    "CFBundlePackageType": "APPL",
    "CFBundleShortVersionString": sys.argv[2],
    "CFBundleVersion": sys.argv[2],
    "CFBundleIconFile": "pralo-connector.icns",
    "LSMinimumSystemVersion": "11.0",
}
for key, value in want.items():
    if p.get(key) != value:
        sys.exit(f"{key} is {p.get(key)!r}, not {value!r}")
schemes = [s for t in p.get("CFBundleURLTypes", []) for s in t.get("CFBundleURLSchemes", [])]
if schemes != ["pralo-osirix"]:
    sys.exit(f"the URL types name {schemes!r}, not pralo-osirix alone")
if any("${" in str(v) for v in p.values()):
    sys.exit("a value was left unfilled")
]=])
execute_process(COMMAND /usr/bin/python3 -c "${check}" ${PLIST} ${VERSION}
  RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Info.plist: ${error}")
endif()

# The sizes a Mac's icon needs, from the Finder's smallest to a Retina display's largest.
execute_process(COMMAND icns2png -l ${ICNS} RESULT_VARIABLE status OUTPUT_VARIABLE listing
  ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the icon cannot be read: ${error}")
endif()
foreach(size 16 32 128 256 512 1024)
  if(NOT listing MATCHES "${size}x${size}")
    message(FATAL_ERROR "the icon has no ${size}x${size} image:\n${listing}")
  endif()
endforeach()
