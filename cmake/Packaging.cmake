# The Debian package: `cmake --build --preset release --target package` writes
# tavrin_<version>_<arch>.deb into the build folder.
#
# The package holds two install components:
# - the program itself (the default component, the same files as `cmake --install`'s portable
#   folder: executables beside their "resources"), placed under /opt/tavrin;
# - "desktop": links in /usr/bin, the menu entry, icons, AppStream metadata, the man page and the
#   systemd unit, placed under /. It is left out of `cmake --install`, so the portable folder
#   stays as it was.
# Nothing in the package touches a user's ~/Tavrin: installing, upgrading and removing it leave
# the teacher's files alone (the program itself updates unchanged shipped files at its start).

set(TAVRIN_PACKAGE_PREFIX /opt/tavrin)
set(packaging_source ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_build ${CMAKE_BINARY_DIR}/packaging)
set(app_id org.tavrin.Tavrin)
file(MAKE_DIRECTORY ${packaging_build}/bin)

# Links in /usr/bin to the executables; the program finds its resources from the link's target.
foreach(executable IN LISTS TAVRIN_EXECUTABLES ITEMS tavrin)
  if(TARGET ${executable})
    file(CREATE_LINK ${TAVRIN_PACKAGE_PREFIX}/${executable} ${packaging_build}/bin/${executable} SYMBOLIC)
    install(FILES ${packaging_build}/bin/${executable} DESTINATION usr/bin COMPONENT desktop EXCLUDE_FROM_ALL)
  endif()
endforeach()

install(FILES ${packaging_source}/tavrin-server@.service DESTINATION lib/systemd/system
        COMPONENT desktop EXCLUDE_FROM_ALL)

# The menu entry, its icon and the AppStream metadata belong to the window.
if(TARGET tavrin)
  install(FILES ${packaging_source}/${app_id}.desktop DESTINATION usr/share/applications
          COMPONENT desktop EXCLUDE_FROM_ALL)
  configure_file(${packaging_source}/${app_id}.metainfo.xml ${packaging_build}/${app_id}.metainfo.xml @ONLY)
  install(FILES ${packaging_build}/${app_id}.metainfo.xml DESTINATION usr/share/metainfo
          COMPONENT desktop EXCLUDE_FROM_ALL)

  # The icon: the SVG for the scalable theme folder, and PNG sizes drawn from it.
  install(FILES ${packaging_source}/${app_id}.svg DESTINATION usr/share/icons/hicolor/scalable/apps
          COMPONENT desktop EXCLUDE_FROM_ALL)
  find_program(RSVG_CONVERT rsvg-convert)
  if(RSVG_CONVERT)
    set(icon_files "")
    foreach(size 16 24 32 48 64 128 256)
      set(icon ${packaging_build}/icons/${size}x${size}/${app_id}.png)
      add_custom_command(OUTPUT ${icon}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_build}/icons/${size}x${size}
        COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${icon} ${packaging_source}/${app_id}.svg
        DEPENDS ${packaging_source}/${app_id}.svg VERBATIM)
      list(APPEND icon_files ${icon})
      install(FILES ${icon} DESTINATION usr/share/icons/hicolor/${size}x${size}/apps
              COMPONENT desktop EXCLUDE_FROM_ALL)
    endforeach()
    add_custom_target(tavrin_icons ALL DEPENDS ${icon_files})
  else()
    message(WARNING "rsvg-convert is missing (run scripts/setup): the package gets no PNG icons")
  endif()
endif()

# The man page, compressed as Debian keeps them.
configure_file(${packaging_source}/tavrin-server.1 ${packaging_build}/tavrin-server.1 @ONLY)
add_custom_command(OUTPUT ${packaging_build}/tavrin-server.1.gz
  COMMAND gzip -9 -n -c ${packaging_build}/tavrin-server.1 > ${packaging_build}/tavrin-server.1.gz
  DEPENDS ${packaging_build}/tavrin-server.1)
add_custom_target(tavrin_man_page ALL DEPENDS ${packaging_build}/tavrin-server.1.gz)
install(FILES ${packaging_build}/tavrin-server.1.gz DESTINATION usr/share/man/man1
        COMPONENT desktop EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tavrin developers")
set(CPACK_PACKAGE_CONTACT "The Tavrin developers <tavrin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "teacher's workbench: AI classroom pages published on the school network")
# The long description below the summary line; CPack indents its lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "With OpenAI-compatible AI services, Tavrin generates classroom web pages,
pictures, videos and speech on the teacher's PC, and its embedded web server
publishes them to the students' phones and laptops on the school network,
collecting their answers. The teacher's files live in ~/Tavrin.")
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The shared libraries' packages come from dpkg-shlibdeps; added to them: the voice data of the
# local speech engine, and Qt's platform plugins, without which the window cannot open.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "espeak-ng-data")
if(TARGET tavrin)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", qt6-qpa-plugins")
endif()
# The localizer's headless-browser fall-back (node driving chromium) and Chinese fonts for the
# window are optional.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium, nodejs, fonts-noto-cjk | fonts-wqy-microhei, qt6-translations-l10n")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};tavrin;Unspecified;${TAVRIN_PACKAGE_PREFIX}"
    "${CMAKE_BINARY_DIR};tavrin;desktop;/")
include(CPack)
