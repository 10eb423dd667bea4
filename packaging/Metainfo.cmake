# Writes the AppStream metainfo from its template at build time, so what software centres show
# never drifts from its sources: the description from description.txt and its translation, one
# release per packaging/changelog entry (newest first, its bullets as the release's notes), the
# screenshot's address and its size as screenshot.png holds it.
#
#   cmake -DTEMPLATE=... -DCHANGELOG=... -DDESCRIPTION=... -DDESCRIPTION_PT_BR=...
#         -DSCREENSHOT=... -DSCREENSHOT_URL=... -DOUTPUT=... -P Metainfo.cmake

# Characters that CMake's lists split or join on (';', '[', ']') and those XML escapes ('&', '<',
# '>') stand as control characters while the text is taken apart, and are written out at the end.
string(ASCII 1 _semicolon)
string(ASCII 2 _open)
string(ASCII 3 _close)
string(ASCII 4 _amp)
string(ASCII 5 _lt)
string(ASCII 6 _gt)

# A file's lines as a list of stood-in text.
function(pralo_lines file out)
  file(READ "${file}" text)
  string(REPLACE ";" "${_semicolon}" text "${text}")
  string(REPLACE "[" "${_open}" text "${text}")
  string(REPLACE "]" "${_close}" text "${text}")
  string(REPLACE "&" "${_amp}" text "${text}")
  string(REPLACE "<" "${_lt}" text "${text}")
  string(REPLACE ">" "${_gt}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Stood-in text as XML character data.
function(pralo_write_out name)
  set(text "${${name}}")
  string(REPLACE "${_semicolon}" ";" text "${text}")
  string(REPLACE "${_open}" "[" text "${text}")
  string(REPLACE "${_close}" "]" text "${text}")
  string(REPLACE "${_amp}" "&amp;" text "${text}")
  string(REPLACE "${_lt}" "&lt;" text "${text}")
  string(REPLACE "${_gt}" "&gt;" text "${text}")
  set(${name} "${text}" PARENT_SCOPE)
endfunction()

# Paragraphs (blank-line separated, lines joined by a space) as <p> elements.
function(pralo_paragraphs file out)
  pralo_lines("${file}" lines)
  set(paragraphs)
  set(current "")
  foreach(line IN LISTS lines ITEMS "")  # the empty item ends the last paragraph
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      if(NOT current STREQUAL "")
        list(APPEND paragraphs "${current}")
        set(current "")
      endif()
    elseif(current STREQUAL "")
      set(current "${line}")
    else()
      string(APPEND current " ${line}")
    endif()
  endforeach()
  set(${out} "${paragraphs}" PARENT_SCOPE)
endfunction()

pralo_paragraphs("${DESCRIPTION}" _english)
pralo_paragraphs("${DESCRIPTION_PT_BR}" _portuguese)
list(LENGTH _english _count)
list(LENGTH _portuguese _translated)
if(NOT _count EQUAL _translated)
  message(FATAL_ERROR "${DESCRIPTION} has ${_count} paragraphs, ${DESCRIPTION_PT_BR} "
                      "${_translated}: each paragraph needs its translation")
endif()
set(PRALO_METAINFO_DESCRIPTION "")
math(EXPR _last "${_count} - 1")
foreach(_i RANGE ${_last})
  list(GET _english ${_i} _p)
  list(GET _portuguese ${_i} _p_pt)
  string(APPEND PRALO_METAINFO_DESCRIPTION "    <p>${_p}</p>\n"
                                           "    <p xml:lang=\"pt_BR\">${_p_pt}</p>\n")
endforeach()
string(REGEX REPLACE "\n$" "" PRALO_METAINFO_DESCRIPTION "${PRALO_METAINFO_DESCRIPTION}")

# Each entry: "pralo-connector (VERSION) ...", bullets "  * ..." continued by "    ...", and the
# trailer " -- Name <address>  Day, DD Mon YYYY HH:MM:SS +ZZZZ", whose date is the release's.
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
pralo_lines("${CHANGELOG}" _lines)
set(PRALO_METAINFO_RELEASES "")
set(_version "")
set(_items)
set(_number 0)
foreach(_line IN LISTS _lines)
  math(EXPR _number "${_number} + 1")
  if(_line MATCHES "^pralo-connector \\(([^)]+)\\) ")
    if(NOT _version STREQUAL "")
      message(FATAL_ERROR "${CHANGELOG}:${_number}: an entry begins before ${_version}'s trailer")
    endif()
    set(_version "${CMAKE_MATCH_1}")
    set(_items)
  elseif(_line MATCHES "^  \\* (.*)$")
    list(APPEND _items "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^    ([^ ].*)$" AND _items)
    list(POP_BACK _items _item)
    list(APPEND _items "${_item} ${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^ -- .*${_gt}  [A-Z][a-z]+, ([0-9][0-9]) ([A-Z][a-z]+) ([0-9][0-9][0-9][0-9]) ")
    set(_day ${CMAKE_MATCH_1})
    set(_year ${CMAKE_MATCH_3})
    list(FIND _months "${CMAKE_MATCH_2}" _month)
    if(_version STREQUAL "" OR NOT _items OR _month LESS 0)
      message(FATAL_ERROR "${CHANGELOG}:${_number}: a trailer with no entry, no bullet or no "
                          "month before it")
    endif()
    math(EXPR _month "${_month} + 101")  # 101 to 112: the month's two digits follow the 1
    string(SUBSTRING ${_month} 1 2 _month)
    string(APPEND PRALO_METAINFO_RELEASES
      "    <release version=\"${_version}\" date=\"${_year}-${_month}-${_day}\">\n"
      "      <description>\n        <ul>\n")
    foreach(_item IN LISTS _items)
      string(APPEND PRALO_METAINFO_RELEASES "          <li>${_item}</li>\n")
    endforeach()
    string(APPEND PRALO_METAINFO_RELEASES "        </ul>\n      </description>\n    </release>\n")
    set(_version "")
  elseif(NOT _line MATCHES "^ *$")
    message(FATAL_ERROR "${CHANGELOG}:${_number}: not a line of an entry: '${_line}'")
  endif()
endforeach()
if(PRALO_METAINFO_RELEASES STREQUAL "" OR NOT _version STREQUAL "")
  message(FATAL_ERROR "${CHANGELOG}: no release, or an entry without its trailer")
endif()
string(REGEX REPLACE "\n$" "" PRALO_METAINFO_RELEASES "${PRALO_METAINFO_RELEASES}")

# The screenshot's size from its PNG header (the IHDR chunk's width and height).
file(READ "${SCREENSHOT}" _head LIMIT 24 HEX)
if(NOT _head MATCHES "^89504e470d0a1a0a0000000d49484452(........)(........)$")
  message(FATAL_ERROR "${SCREENSHOT} is not a PNG image")
endif()
math(EXPR PRALO_SCREENSHOT_WIDTH "0x${CMAKE_MATCH_1}")
math(EXPR PRALO_SCREENSHOT_HEIGHT "0x${CMAKE_MATCH_2}")

set(PRALO_SCREENSHOT_URL "${SCREENSHOT_URL}")  # an https URL with no XML character (CMakeLists.txt)
pralo_write_out(PRALO_METAINFO_DESCRIPTION)
pralo_write_out(PRALO_METAINFO_RELEASES)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
