# Desktop integration (menu entry, AppStream metainfo, icon) and the .deb.

# Without the window there is nothing to launch or package.
if(NOT DOWNWEB_BUILD_SHELL)
  return()
endif()

include(GNUInstallDirs)

# Reverse-DNS id: names the desktop entry, the metainfo and the icon alike.
set(DOWNWEB_APP_ID "io.github.downweb.Downweb")
set(downweb_data_dir "${PROJECT_SOURCE_DIR}/data")

# The menu entry runs a small launcher that starts downweb in a folder of its
# own; the program itself takes no arguments. Both name absolute paths, so
# they are written when installing, for the prefix installed to (the .deb's
# /usr as well, see CPACK_SET_DESTDIR below).
set(downweb_configured "${PROJECT_BINARY_DIR}/install")
install(CODE "
  set(DOWNWEB_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/downweb\")
  set(DOWNWEB_MENU_LAUNCHER \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/downweb/menu-launch\")
  configure_file(\"${downweb_data_dir}/menu-launch.in\" \"${downweb_configured}/menu-launch\" @ONLY)
  configure_file(\"${downweb_data_dir}/${DOWNWEB_APP_ID}.desktop.in\"
    \"${downweb_configured}/${DOWNWEB_APP_ID}.desktop\" @ONLY)
")
install(PROGRAMS "${downweb_configured}/menu-launch" DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/downweb")
install(FILES "${downweb_configured}/${DOWNWEB_APP_ID}.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${downweb_data_dir}/${DOWNWEB_APP_ID}.metainfo.xml"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${downweb_data_dir}/${DOWNWEB_APP_ID}.svg"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

# The man page and the Debian changelog, compressed as Debian ships them:
# gzip -9 without name or time stamp, so the bytes don't change from build
# to build.
# Only Ninja makes an output's folder by itself; the command makes it for
# the other generators (Unix Makefiles, CMake's default).
set(downweb_gzipped_dir "${PROJECT_BINARY_DIR}/data")
set(downweb_gzipped "")
foreach(source IN ITEMS "downweb.1" "debian/changelog")
  get_filename_component(name "${source}" NAME)
  set(gzipped "${downweb_gzipped_dir}/${name}.gz")
  add_custom_command(OUTPUT "${gzipped}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${downweb_gzipped_dir}"
    COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" sh "${downweb_data_dir}/${source}" "${gzipped}"
    DEPENDS "${downweb_data_dir}/${source}"
    VERBATIM)
  list(APPEND downweb_gzipped "${gzipped}")
endforeach()
add_custom_target(downweb_docs ALL DEPENDS ${downweb_gzipped})
install(FILES "${downweb_gzipped_dir}/downweb.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${downweb_data_dir}/debian/copyright" "${downweb_gzipped_dir}/changelog.gz"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# Tags that lintian raises and that can't be mended, each with its reason.
install(FILES "${downweb_data_dir}/debian/lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME downweb)

set(DOWNWEB_PACKAGE_MAINTAINER "downweb maintainers <downweb@invalid>"
  CACHE STRING "Maintainer field of the .deb")

set(CPACK_GENERATOR "DEB")
# The package installs to /usr through DESTDIR, so that the install step sees
# the real prefix and the menu entry names /usr/libexec/downweb/menu-launch.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGE_NAME "downweb")
set(CPACK_PACKAGE_VENDOR "downweb")
set(CPACK_PACKAGE_CONTACT "${DOWNWEB_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "save what one web page links to into a local folder")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The body only: CPack puts the summary above it and indents each line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "A small Qt window: type a web address and press the Download button;
every double-quoted href link of that page is fetched and saved into the
folder web in the working folder (~/Downloads/downweb when started from
the application menu). That folder is emptied on every press.")
# dpkg-shlibdeps turns what the binary links (Qt 6, libcurl4, libidn2,
# libstdc++, libc) into versioned Depends; the rest is loaded or read at run
# time and no linker sees it: the xcb platform plugin, the CA store for
# libcurl and a font with the window's Chinese texts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, ca-certificates, fonts-wqy-microhei")
# The menu launcher asks it for the user's download folder.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-user-dirs")

include(CPack)
