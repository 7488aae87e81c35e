# Installation as a desktop application (cmake --install) and the Debian package (cpack).
# The program needs nothing from the source tree at run time: the window icon is compiled in and
# the font comes from fontconfig; what is installed here is for the desktop, the manual and
# systemd.
include(GNUInstallDirs)

# Identity of the application for desktops, AppStream and the package.
set(CORVELLA_APP_ID org.corvella.Corvella)
set(CORVELLA_HOMEPAGE https://corvella.org/)
set(CORVELLA_MAINTAINER "The Corvella developers <developers@corvella.org>")
# Date of the release named by PROJECT_VERSION: AppStream release entry, changelog, manual pages.
set(CORVELLA_RELEASE_DATE 2026-12-14)
set(CORVELLA_INSTALL_USERUNITDIR lib/systemd/user CACHE STRING
  "Directory of systemd user units, relative to the install prefix")

set(data_in ${PROJECT_SOURCE_DIR}/data)
set(data_out ${PROJECT_BINARY_DIR}/data)
set(doc_out ${PROJECT_BINARY_DIR}/doc)

install(TARGETS corvella corvella-phone RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${data_in}/${CORVELLA_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${data_in}/${CORVELLA_APP_ID}.metainfo.xml.in
  ${data_out}/${CORVELLA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${data_out}/${CORVELLA_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${data_in}/corvella.service DESTINATION ${CORVELLA_INSTALL_USERUNITDIR})

# The singers as ALSA capture devices: the snippet lives with ALSA's other optional snippets and
# is switched on, as Debian does for those, by a link in the directory ALSA reads (/etc/alsa/
# conf.d for the /usr prefix of the package, PREFIX/etc/alsa/conf.d otherwise). The link is made
# at install time, when the prefix the package uses is known.
set(alsa_snippet 50-corvella.conf)
set(alsa_snippet_dir ${CMAKE_INSTALL_DATADIR}/alsa/alsa.conf.d)
install(FILES ${data_in}/alsa/${alsa_snippet} DESTINATION ${alsa_snippet_dir})
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(alsa_conf_dir /etc/alsa/conf.d)
  else()
    set(alsa_conf_dir \${CMAKE_INSTALL_PREFIX}/etc/alsa/conf.d)
  endif()
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${alsa_conf_dir}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${alsa_conf_dir}/${alsa_snippet}\")
  file(CREATE_LINK \"\${CMAKE_INSTALL_PREFIX}/${alsa_snippet_dir}/${alsa_snippet}\"
    \"\$ENV{DESTDIR}\${alsa_conf_dir}/${alsa_snippet}\" SYMBOLIC)
")

# Icons in the hicolor theme, named after the application: the drawing at each usual size, the
# 256-pixel one being the window icon itself, and the vector form.
set(icon_dir ${PROJECT_SOURCE_DIR}/assets/icon)
set(theme_dir ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(size 16 24 32 48 64 128)
  install(FILES ${icon_dir}/hicolor/corvella-${size}.png
    DESTINATION ${theme_dir}/${size}x${size}/apps RENAME ${CORVELLA_APP_ID}.png)
endforeach()
install(FILES ${icon_dir}/corvella.png DESTINATION ${theme_dir}/256x256/apps
  RENAME ${CORVELLA_APP_ID}.png)
install(FILES ${icon_dir}/corvella.svg DESTINATION ${theme_dir}/scalable/apps
  RENAME ${CORVELLA_APP_ID}.svg)

# Weekday name of an ISO date (Sakamoto's method), for the changelog's RFC 5322 time stamp.
function(corvella_weekday iso_date out_var)
  string(REGEX MATCH "^([0-9]+)-0?([0-9]+)-0?([0-9]+)$" ignored ${iso_date})
  set(year ${CMAKE_MATCH_1})
  set(month ${CMAKE_MATCH_2})
  set(day ${CMAKE_MATCH_3})
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR weekday "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(names Sun Mon Tue Wed Thu Fri Sat)
  list(GET names ${weekday} name)
  set(${out_var} ${name} PARENT_SCOPE)
endfunction()

# Manual pages and the package's changelog, compressed the way Debian wants them (gzip -9n:
# no name or time stamp inside, so the bytes depend only on the text).
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
string(REGEX MATCH "^([0-9]+)-0?([0-9]+)-([0-9]+)$" ignored ${CORVELLA_RELEASE_DATE})
math(EXPR month_index "${CMAKE_MATCH_2} - 1")
list(GET month_names ${month_index} month_name)
set(release_day "${CMAKE_MATCH_3} ${month_name} ${CMAKE_MATCH_1}")
corvella_weekday(${CORVELLA_RELEASE_DATE} release_weekday)
file(CONFIGURE OUTPUT ${doc_out}/changelog CONTENT
"corvella (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}; its notes are in the AppStream file
    /usr/share/metainfo/${CORVELLA_APP_ID}.metainfo.xml.

 -- ${CORVELLA_MAINTAINER}  ${release_weekday}, ${release_day} 12:00:00 +0000
")

# The licence in the Debian copyright format, from LICENSE (its text after the copyright line).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^.*Copyright \\(c\\) ([^\n]*)\n\n" "" license_body "${license}")
string(REGEX REPLACE "^.*Copyright \\(c\\) ([^\n]*)\n.*$" "\\1" copyright_line "${license}")
string(REGEX REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" license_body "${license_body}")
file(CONFIGURE OUTPUT ${doc_out}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: corvella
Source: ${CORVELLA_HOMEPAGE}

Files: *
Copyright: ${copyright_line}
License: Expat
 ${license_body}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

set(compressed ${doc_out}/changelog.gz)
add_custom_command(OUTPUT ${doc_out}/changelog.gz
  COMMAND gzip -9nkf changelog WORKING_DIRECTORY ${doc_out} DEPENDS ${doc_out}/changelog VERBATIM)
foreach(page corvella.1 corvella-phone.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
    COMMAND gzip -9nkf ${page} WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/man
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page} VERBATIM)
  list(APPEND compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(corvella_docs ALL DEPENDS ${compressed})
install(FILES ${doc_out}/changelog.gz ${doc_out}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: cpack --config <build>/CPackConfig.cmake (scripts/package.sh does it all).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvella)
set(CPACK_PACKAGE_VENDOR "The Corvella developers")
set(CPACK_PACKAGE_CONTACT ${CORVELLA_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "phones as wireless microphones for singing along to music")
# Lines of at most 80 characters: the extended description is shown as it is written.
set(CPACK_PACKAGE_DESCRIPTION
"Corvella turns phones into wireless microphones for karaoke and singing along.
Each phone streams its singer's voice over the local network; Corvella finds
the phones by itself (DNS-SD through avahi-daemon), smooths out the network's
timing, gives every voice its own clean-up (low cut, noise gate, auto-level,
limiter) and reverb, and plays up to six singers together on the computer's
speakers with very little delay.

A window shows the phones with their voice controls, and an always-on-top
overlay shows who is singing. A headless mode (with a systemd user unit) serves
a karaoke box without a screen. The package also contains corvella-phone, a
phone simulator to test the speakers when no phone is at hand.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${CORVELLA_HOMEPAGE})
# Shared libraries the program links come from dpkg-shlibdeps; the X11 extensions below are
# loaded by GLFW at run time, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libxcursor1, libxi6, libxinerama1, libxrandr2")
# The fonts the windows find glyphs in: DejaVu first, Noto for other scripts, colour emoji.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "avahi-daemon, fonts-dejavu-core, fonts-noto-core, fonts-noto-cjk, fonts-noto-color-emoji")
# parec, for corvella-phone --loopback-monitor.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pulseaudio-utils")
include(CPack)
