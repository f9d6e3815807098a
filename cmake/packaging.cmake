# Desktop integration (menu entry, AppStream metainfo, icon) and the .deb.

# Without the window there is nothing to launch or package.
if(NOT DOWNWEB_BUILD_SHELL)
  return()
endif()

include(GNUInstallDirs)

# Reverse-DNS id: names the desktop entry, the metainfo and the icon alike.
set(DOWNWEB_APP_ID "io.github.downweb.Downweb")
set(downweb_data_dir "${PROJECT_SOURCE_DIR}/data")

install(FILES "${downweb_data_dir}/${DOWNWEB_APP_ID}.desktop"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${downweb_data_dir}/${DOWNWEB_APP_ID}.metainfo.xml"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${downweb_data_dir}/${DOWNWEB_APP_ID}.svg"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

set(DOWNWEB_PACKAGE_MAINTAINER "downweb maintainers <downweb@invalid>"
  CACHE STRING "Maintainer field of the .deb")

set(CPACK_GENERATOR "DEB")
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
folder web in the working folder (the home folder when started from the
application menu). That folder is emptied on every press.")
# dpkg-shlibdeps turns what the binary links (Qt 6, libcurl4, libidn2,
# libstdc++, libc) into versioned Depends; the rest is loaded or read at run
# time and no linker sees it: the xcb platform plugin, the CA store for
# libcurl and a font with the window's Chinese texts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, ca-certificates, fonts-wqy-microhei")

include(CPack)
