# The program's identity, read from the constants the program itself is built with
# (config/identity.h), so that the project version, the desktop entry, the AppStream file and the
# package carry the same values:
#   LUMARELLE_PRODUCT_NAME, LUMARELLE_VERSION, LUMARELLE_IDENTIFIER, LUMARELLE_PACKAGE_NAME,
#   LUMARELLE_DESCRIPTION
# Included before project(), so it uses nothing project() defines.

set(_identity_file ${CMAKE_CURRENT_LIST_DIR}/../config/identity.h)
file(READ ${_identity_file} _identity)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_identity_file})

foreach(_pair kProductName:PRODUCT_NAME kVersion:VERSION kIdentifier:IDENTIFIER
              kPackageName:PACKAGE_NAME kDescription:DESCRIPTION)
  string(REPLACE ":" ";" _pair ${_pair})
  list(GET _pair 0 _constant)
  list(GET _pair 1 _name)
  # `inline constexpr std::string_view kName =` then one plain string literal (no escapes), the
  # literal possibly on the next line.
  if(NOT _identity MATCHES "std::string_view ${_constant} =[ \t\r\n]*\"([^\"\\\\]*)\";")
    message(FATAL_ERROR "config/identity.h: no plain string literal for ${_constant}")
  endif()
  set(LUMARELLE_${_name} "${CMAKE_MATCH_1}")
endforeach()

if(NOT LUMARELLE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "config/identity.h: kVersion \"${LUMARELLE_VERSION}\" is not major.minor.patch")
endif()

unset(_identity_file)
unset(_identity)
unset(_pair)
unset(_constant)
unset(_name)
