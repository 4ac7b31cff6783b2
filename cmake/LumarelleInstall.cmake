# Installs the program as a Linux desktop program and describes its Debian package (cpack).
#
#   cmake --install build [--prefix /usr]        (DESTDIR=... stages the tree elsewhere)
#   cpack --config build/CPackConfig.cmake        (lumarelle-desktop_<version>_<arch>.deb)
#
# Installed, under the prefix: the program in bin/, its manual page, its desktop entry, its
# icons in the hicolor theme and its AppStream metainfo, all named after the identifier, and
# the copyright file and changelog under share/doc/<package>. Everything comes from the
# identity constants (cmake/LumarelleIdentity.cmake); nothing installed names the prefix, so
# the same files serve `--prefix` at install time and the package's /usr.
if(NOT TARGET lumarelle-desktop)
  return()  # a build without the window shell installs nothing
endif()

include(GNUInstallDirs)

set(LUMARELLE_EXECUTABLE lumarelle-desktop)  # the program target's file name
set(_packaging ${CMAKE_SOURCE_DIR}/packaging/linux)
set(_generated ${CMAKE_BINARY_DIR}/packaging)
set(_id ${LUMARELLE_IDENTIFIER})

install(TARGETS lumarelle-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The maintainer named in the package and its changelog: a name and a mail address. (A build
# tree configured before the address was part of it forgets that old default.)
if(LUMARELLE_PACKAGE_CONTACT STREQUAL "Lumarelle desktop developers")
  unset(LUMARELLE_PACKAGE_CONTACT CACHE)
endif()
set(LUMARELLE_PACKAGE_CONTACT "Lumarelle desktop developers <desktop@brenlo.io>" CACHE STRING
    "Maintainer of the Debian package: name <address>")
# The package's one-line synopsis (at most 80 characters; the identity's description is longer).
set(LUMARELLE_PACKAGE_SYNOPSIS "desktop shell of the Lumarelle web app that records meeting audio")
# Dates of the release: the build's, or SOURCE_DATE_EPOCH's when a packager sets it.
string(TIMESTAMP LUMARELLE_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP LUMARELLE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# Gzip-compressed copies (without a name or time stamp, so the bytes are reproducible) of the
# manual page and the changelog, made at build time.
function(_lumarelle_gzip target source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# Manual page lumarelle-desktop(1).
string(TOUPPER ${LUMARELLE_EXECUTABLE} LUMARELLE_MAN_TITLE)
file(READ ${CMAKE_SOURCE_DIR}/src/settings/settings.h _settings_header)
if(NOT _settings_header MATCHES "kBuildDefault = \"([^\"]*)\";")
  message(FATAL_ERROR "src/settings/settings.h: no kBuildDefault address")
endif()
set(LUMARELLE_BUILD_DEFAULT_URL "${CMAKE_MATCH_1}")
configure_file(${_packaging}/manual.1.in ${_generated}/${LUMARELLE_EXECUTABLE}.1 @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/settings/settings.h)
_lumarelle_gzip(lumarelle_manual ${_generated}/${LUMARELLE_EXECUTABLE}.1
                ${_generated}/${LUMARELLE_EXECUTABLE}.1.gz)
install(FILES ${_generated}/${LUMARELLE_EXECUTABLE}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Copyright file (machine-readable form) and changelog.
set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/${LUMARELLE_PACKAGE_NAME})
configure_file(${_packaging}/changelog.in ${_generated}/changelog @ONLY)
_lumarelle_gzip(lumarelle_changelog ${_generated}/changelog ${_generated}/changelog.gz)
install(FILES ${_packaging}/copyright ${_generated}/changelog.gz DESTINATION ${_docdir})

# Desktop entry. Exec names the program without a path: it is found on PATH wherever the prefix.
set(LUMARELLE_EXEC ${LUMARELLE_EXECUTABLE})
configure_file(${_packaging}/app.desktop.in ${_generated}/${_id}.desktop @ONLY)
install(FILES ${_generated}/${_id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Icons: every icons/<n>x<n>.png and icons/<n>x<n>@2x.png in the hicolor theme's <n>x<n> and
# <n>x<n>@2 directories, and the drawn mark as the scalable icon.
file(GLOB _icons RELATIVE ${CMAKE_SOURCE_DIR}/icons CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/icons/*.png)
foreach(_icon IN LISTS _icons)
  if(_icon MATCHES "^([0-9]+x[0-9]+)(@2x)?\\.png$")
    set(_dir ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_2)
      string(APPEND _dir "@2")
    endif()
    install(FILES ${CMAKE_SOURCE_DIR}/icons/${_icon}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_dir}/apps RENAME ${_id}.png)
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/mark.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${_id}.svg)

# AppStream metainfo, with the release date above.
function(_lumarelle_xml_text out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
file(READ ${_packaging}/description.txt _description)
string(STRIP "${_description}" _description)
_lumarelle_xml_text(LUMARELLE_XML_SUMMARY "${LUMARELLE_DESCRIPTION}")
_lumarelle_xml_text(LUMARELLE_XML_DESCRIPTION "${_description}")
configure_file(${_packaging}/app.metainfo.xml.in ${_generated}/${_id}.metainfo.xml @ONLY)
install(FILES ${_generated}/${_id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The Debian package. Its dependencies come from the program's shared libraries
# (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${LUMARELLE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${LUMARELLE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${LUMARELLE_PACKAGE_SYNOPSIS})
# The long description under the summary line (given as text: CPack would escape it for XML if
# it read the file itself).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_description}")
set(CPACK_PACKAGE_CONTACT ${LUMARELLE_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
