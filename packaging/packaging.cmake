# Install rules and the Debian package (cpack -G DEB). The programs live together in
# lib/zantrivola so that "beside the executable" (core/, deployment.json) is one folder the
# package owns; bin/ only holds links to them.
include(GNUInstallDirs)

set(ZANTRIVOLA_APP_ID com.zantrivola.vpn)
set(ZANTRIVOLA_LIBDIR lib/zantrivola)
set(ZANTRIVOLA_DEPLOYMENT_FILE "" CACHE FILEPATH
    "A deployment.json to install beside the programs (a provider's panel and check addresses)")
set(ZANTRIVOLA_PACKAGE_CORE "" CACHE FILEPATH
    "The sing-box core to ship as core/sing-box (scripts/install-core prints its path)")
set(pkg_src ${CMAKE_CURRENT_LIST_DIR})
set(pkg_bin ${CMAKE_BINARY_DIR}/packaging)

foreach(program zantrivola zantrivola-cli)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${ZANTRIVOLA_LIBDIR})
    # The link is made now and installed as a link: the programs find their folder through
    # /proc/self/exe, which resolves it.
    file(MAKE_DIRECTORY ${pkg_bin}/bin)
    file(CREATE_LINK ../${ZANTRIVOLA_LIBDIR}/${program} ${pkg_bin}/bin/${program} SYMBOLIC)
    install(FILES ${pkg_bin}/bin/${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(ZANTRIVOLA_PACKAGE_CORE)
  # 0750 root:root until the maintainer script gives it to the administrator group and sets
  # its capabilities, so no one else can run it even for a moment.
  install(PROGRAMS ${ZANTRIVOLA_PACKAGE_CORE} DESTINATION ${ZANTRIVOLA_LIBDIR}/core RENAME sing-box
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  # The same core without capabilities, which every user may run: the local proxy and the node
  # tests need no privilege. A second file (not a link: capabilities belong to the file), so
  # dpkg owns, verifies and removes it like any other.
  install(PROGRAMS ${ZANTRIVOLA_PACKAGE_CORE} DESTINATION ${ZANTRIVOLA_LIBDIR}/core
          RENAME sing-box-plain)
else()
  install(FILES ${pkg_src}/core-README.txt DESTINATION ${ZANTRIVOLA_LIBDIR}/core RENAME README.txt)
endif()
# The kill switch's helper, beside the core and owned the same way (0750 root:root here; the
# maintainer script gives it to the group and sets cap_net_admin, nothing more).
if(TARGET zantrivola-killswitch)
  install(TARGETS zantrivola-killswitch RUNTIME DESTINATION ${ZANTRIVOLA_LIBDIR}/core
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endif()
install(FILES ${pkg_src}/debian/50-com.zantrivola.vpn.rules
        DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/rules.d)
# Debian's documentation of a package: its copyright (the core's licence among it), the notices
# of the libraries built into the programs and the page (the Windows packages ship the same two
# files), and a changelog, compressed without a time stamp so the package builds the same every
# time.
install(FILES ${pkg_src}/debian/copyright ${pkg_src}/licenses/THIRD-PARTY-NOTICES.txt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zantrivola)
file(MAKE_DIRECTORY ${pkg_bin})
execute_process(COMMAND gzip -9nc ${pkg_src}/debian/changelog
                OUTPUT_FILE ${pkg_bin}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${pkg_bin}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zantrivola)
# A manual page for each program in bin/.
foreach(page zantrivola.1 zantrivola-cli.1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pkg_src}/man/${page})
  execute_process(COMMAND gzip -9nc ${pkg_src}/man/${page}
                  OUTPUT_FILE ${pkg_bin}/${page}.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${pkg_bin}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
if(ZANTRIVOLA_DEPLOYMENT_FILE)
  install(FILES ${ZANTRIVOLA_DEPLOYMENT_FILE} DESTINATION ${ZANTRIVOLA_LIBDIR} RENAME deployment.json)
endif()

install(FILES ${pkg_src}/${ZANTRIVOLA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pkg_src}/${ZANTRIVOLA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 32 48 64 128 256)
  install(FILES ${pkg_src}/icons/png/${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${ZANTRIVOLA_APP_ID}.png)
endforeach()
install(FILES ${pkg_src}/icons/${ZANTRIVOLA_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

if(ZANTRIVOLA_TESTS AND NOT ZANTRIVOLA_FUZZ)
  find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
  find_program(APPSTREAMCLI appstreamcli)
  if(DESKTOP_FILE_VALIDATE)
    add_test(NAME packaging.desktop_entry_valid
             COMMAND ${DESKTOP_FILE_VALIDATE} ${pkg_src}/${ZANTRIVOLA_APP_ID}.desktop)
  endif()
  if(APPSTREAMCLI)
    add_test(NAME packaging.metainfo_valid
             COMMAND ${APPSTREAMCLI} validate --no-net ${pkg_src}/${ZANTRIVOLA_APP_ID}.metainfo.xml)
  endif()
  add_test(NAME packaging.icon_sizes
           COMMAND ${CMAKE_COMMAND} -DICON_DIR=${pkg_src}/icons -P ${pkg_src}/check_icons.cmake)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zantrivola)
set(CPACK_PACKAGE_VENDOR zantrivola)
set(CPACK_PACKAGE_CONTACT "zantrivola <support@zantrivola.com>")
# Debian orders "~beta" before the release, as "-beta" is meant.
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}~beta")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the zantrivola VPN service")
set(CPACK_PACKAGE_DESCRIPTION
    "Signs in to the zantrivola VPN panel, shows the subscription and connects to a\nchosen node with one click through the sing-box proxy core, which the package\ncarries. Members of the administrator group (sudo) may start the core with the\nnetwork capabilities TUN needs, without root and without a password; every user\nmay run the local proxy.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.zantrivola.com")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus-user-session")
# Beside the libraries found by shlibdeps: setcap for the maintainer script, and a Chinese font
# (the page is Chinese; without one every character is a missing-glyph box).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin, fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${pkg_src}/debian/postinst;${pkg_src}/debian/prerm;${pkg_src}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
