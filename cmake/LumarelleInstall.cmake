# Installs the program as a Linux desktop program and describes its Debian package (cpack).
#
#   cmake --install build [--prefix /usr]        (DESTDIR=... stages the tree elsewhere)
#   cpack --config build/CPackConfig.cmake        (lumarelle-desktop_<version>_<arch>.deb)
#
# Installed, under the prefix: the program in bin/, its desktop entry, its icons in the hicolor
# theme and its AppStream metainfo, all named after the identifier. Everything comes from the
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

# AppStream metainfo. The release date is the build's date, or SOURCE_DATE_EPOCH's when a
# packager sets it.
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
string(TIMESTAMP LUMARELLE_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${_packaging}/app.metainfo.xml.in ${_generated}/${_id}.metainfo.xml @ONLY)
install(FILES ${_generated}/${_id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The Debian package. Its dependencies come from the program's shared libraries
# (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${LUMARELLE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${LUMARELLE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${LUMARELLE_DESCRIPTION})
# The long description under the summary line (given as text: CPack would escape it for XML if
# it read the file itself).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_description}")
set(LUMARELLE_PACKAGE_CONTACT "Lumarelle desktop developers" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${LUMARELLE_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
