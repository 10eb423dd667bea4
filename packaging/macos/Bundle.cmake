# The Mac's application bundle: what its Info.plist says (filled from Info.plist.in) and its icon,
# an .icns rendered from the same SVG the window and the Linux icon theme use. A Mac builds
# "Pralo OsiriX.app" from them; Linux fills the same template and builds the same icon, so that a
# test holds both to what the Mac needs (the bundle itself is made only on a Mac).
#
#   pralo_macos_bundle(<target>)
set(PRALO_BUNDLE_NAME "Pralo OsiriX")
set(PRALO_BUNDLE_IDENTIFIER "com.pralo.connector")
set(PRALO_BUNDLE_ICON "pralo-connector.icns")

find_program(RSVG_CONVERT rsvg-convert)
find_program(PNG2ICNS png2icns)

function(pralo_macos_bundle target)
  set(_dir ${CMAKE_BINARY_DIR}/packaging/macos)
  set(_svg ${PROJECT_SOURCE_DIR}/packaging/pralo-connector.svg)
  set(_icns ${_dir}/${PRALO_BUNDLE_ICON})

  # The sizes a Mac's icon holds, each drawn from the SVG rather than scaled from another.
  if(RSVG_CONVERT AND PNG2ICNS)
    set(_pngs)
    foreach(_size 16 32 128 256 512 1024)
      list(APPEND _pngs ${_dir}/icon-${_size}.png)
    endforeach()
    set(_commands)
    foreach(_size 16 32 128 256 512 1024)
      list(APPEND _commands COMMAND ${RSVG_CONVERT} -w ${_size} -h ${_size} -o
                            ${_dir}/icon-${_size}.png ${_svg})
    endforeach()
    add_custom_command(OUTPUT ${_icns}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
      ${_commands}
      COMMAND ${PNG2ICNS} ${_icns} ${_pngs}
      DEPENDS ${_svg}
      COMMENT "Drawing the Mac's icon from the SVG"
      VERBATIM)
    add_custom_target(pralo-macos-icon ALL DEPENDS ${_icns})
  elseif(APPLE)
    message(FATAL_ERROR "rsvg-convert and png2icns are needed for the bundle's icon")
  endif()

  if(APPLE)
    set_source_files_properties(${_icns} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
    target_sources(${target} PRIVATE ${_icns})
    set_target_properties(${target} PROPERTIES
      MACOSX_BUNDLE TRUE
      OUTPUT_NAME "${PRALO_BUNDLE_NAME}"
      MACOSX_BUNDLE_INFO_PLIST ${PROJECT_SOURCE_DIR}/packaging/macos/Info.plist.in
      MACOSX_BUNDLE_BUNDLE_NAME "${PRALO_BUNDLE_NAME}"
      MACOSX_BUNDLE_GUI_IDENTIFIER "${PRALO_BUNDLE_IDENTIFIER}"
      MACOSX_BUNDLE_ICON_FILE "${PRALO_BUNDLE_ICON}"
      MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
      MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION})
    # Qt's frameworks and plugins go into the installed bundle, so it runs on a Mac without Qt.
    find_program(MACDEPLOYQT macdeployqt HINTS ${Qt6_DIR}/../../../bin REQUIRED)
    install(CODE "
      execute_process(COMMAND \"${MACDEPLOYQT}\"
                              \"\${CMAKE_INSTALL_PREFIX}/${PRALO_BUNDLE_NAME}.app\" -always-overwrite
                      COMMAND_ERROR_IS_FATAL ANY)")
  else()
    # The template as a Mac's CMake fills it, for the test.
    set(MACOSX_BUNDLE_EXECUTABLE_NAME "${PRALO_BUNDLE_NAME}")
    set(MACOSX_BUNDLE_BUNDLE_NAME "${PRALO_BUNDLE_NAME}")
    set(MACOSX_BUNDLE_GUI_IDENTIFIER "${PRALO_BUNDLE_IDENTIFIER}")
    set(MACOSX_BUNDLE_ICON_FILE "${PRALO_BUNDLE_ICON}")
    set(MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION})
    set(MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/macos/Info.plist.in ${_dir}/Info.plist)
  endif()
endfunction()
