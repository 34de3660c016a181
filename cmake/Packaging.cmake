# Debian packages made by CPack from the install rules: `cpack -G DEB` in the build folder
# (scripts/package does it from a clean one). One package per install component:
#
#   component   package            what
#   flashpost   mirelo-flashpost   flashpost, gxtool and their desktop files
#   nodeprobe   mirelo-nodeprobe   nodeprobe and its desktop files
#   gxlib       libgx1             the shared library and the udev rule
#   gxlib_dev   libgx-dev          gx.h, gx.pc and the libgx.so link
#
# Included after every install rule: CPack reads the components as they are then.

set(MIRELO_MAINTAINER "Mirelo maintainers <support@mirelo.example>")
set(mirelo_components flashpost nodeprobe gxlib gxlib_dev)
set(mirelo_package_flashpost mirelo-flashpost)
set(mirelo_package_nodeprobe mirelo-nodeprobe)
set(mirelo_package_gxlib libgx1)
set(mirelo_package_gxlib_dev libgx-dev)

# "Tue, 15 Dec 2026 00:00:00 +0000" for an ISO date, as a Debian changelog's trailer line
# wants it; computed here so the build needs no GNU date.
function(mirelo_rfc2822_date iso out)
  if(NOT iso MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "MIRELO_RELEASE_DATE must be YYYY-MM-DD, not '${iso}'")
  endif()
  set(year ${CMAKE_MATCH_1})
  set(dd ${CMAKE_MATCH_3})
  set(y ${year})
  string(REGEX REPLACE "^0" "" m "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "^0" "" d "${dd}")
  # Sakamoto's day of the week: 0 is Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${m} - 1")
  list(GET offsets ${index} offset)
  if(m LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${d}) % 7")
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET days ${weekday} day_name)
  list(GET months ${index} month_name)
  set(${out} "${day_name}, ${dd} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# Every package carries its copyright file and a changelog (compressed without a time
# stamp, so rebuilding gives the same bytes) in its own documentation folder.
mirelo_rfc2822_date("${MIRELO_RELEASE_DATE}" MIRELO_RELEASE_DATE_RFC2822)
set(doc_build ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog.in ${doc_build}/changelog @ONLY)
add_custom_command(OUTPUT ${doc_build}/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -f -k ${doc_build}/changelog
  DEPENDS ${doc_build}/changelog
  VERBATIM)
add_custom_target(mirelo_changelog ALL DEPENDS ${doc_build}/changelog.gz)
foreach(component IN LISTS mirelo_components)
  install(FILES ${PROJECT_SOURCE_DIR}/data/debian/copyright ${doc_build}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${mirelo_package_${component}}
    COMPONENT ${component})
endforeach()

# A build whose built-in key is the sample key accepts firmware signed by anyone: its
# package says so where an administrator reads before installing.
file(SHA256 "${FLASHPOST_PUBLIC_KEY}" built_in_key)
file(SHA256 "${PROJECT_SOURCE_DIR}/keys/sample-public.pem" sample_key)
set(MIRELO_SAMPLE_KEY_BUILD OFF)
if(built_in_key STREQUAL sample_key)
  set(MIRELO_SAMPLE_KEY_BUILD ON)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirelo)
set(CPACK_PACKAGE_VENDOR Mirelo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MIRELO_MAINTAINER}")
set(CPACK_COMPONENTS_ALL ${mirelo_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MIRELO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE mirelo)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${MIRELO_HOMEPAGE_URL}")
# Dependencies of the programs and the library come from what they link (dpkg-shlibdeps);
# libgx1 declares what it provides (a shlibs file and the ldconfig trigger).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug information stays in the build folder; packages carry stripped programs.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FLASHPOST_PACKAGE_NAME mirelo-flashpost)
set(CPACK_DEBIAN_FLASHPOST_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_NODEPROBE_PACKAGE_NAME mirelo-nodeprobe)
set(CPACK_DEBIAN_NODEPROBE_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_GXLIB_PACKAGE_NAME libgx1)
set(CPACK_DEBIAN_GXLIB_PACKAGE_SECTION libs)
# dpkg runs ldconfig once, after all packages are unpacked, through a trigger. libgx1's
# own postinst and postrm apply the udev rule to devices already plugged in; bringing them
# also keeps CPack from writing ones that call ldconfig.
foreach(control triggers postinst postrm)
  configure_file(${PROJECT_SOURCE_DIR}/data/debian/libgx1.${control} ${doc_build}/libgx1/${control}
    COPYONLY)
  list(APPEND CPACK_DEBIAN_GXLIB_PACKAGE_CONTROL_EXTRA ${doc_build}/libgx1/${control})
endforeach()
set(CPACK_DEBIAN_GXLIB_DEV_PACKAGE_NAME libgx-dev)
set(CPACK_DEBIAN_GXLIB_DEV_PACKAGE_SECTION libdevel)

# The programs build the device library in, so they need libgx1 only for its udev rule,
# without which USB HID devices stay closed to the user at the seat.
set(CPACK_DEBIAN_FLASHPOST_PACKAGE_RECOMMENDS libgx1)
set(CPACK_DEBIAN_NODEPROBE_PACKAGE_RECOMMENDS libgx1)
# The link and the header are for this very library build; gx.pc requires the device
# libraries' pkg-config files, which their -dev packages bring.
set(CPACK_DEBIAN_GXLIB_DEV_PACKAGE_DEPENDS
    "libgx1 (= ${PROJECT_VERSION}), libhidapi-dev, libserialport-dev")

# The first line is the synopsis; CPack indents the rest and marks its empty lines.
set(sample_key_warning "")
if(MIRELO_SAMPLE_KEY_BUILD)
  set(sample_key_warning "
WARNING: this build has the SAMPLE public key built in. Its private half is
published with the sources, so this build accepts firmware that anyone has
signed. Use it for trials only; a build for real devices is made with the
maker's own key (CMake option FLASHPOST_PUBLIC_KEY).")
endif()
set(CPACK_DEBIAN_FLASHPOST_DESCRIPTION "firmware upgrade tool for Mirelo devices
flashpost puts firmware on Mirelo devices (relay boards, interface
converters): an HTTPS server that devices download a firmware image from
(OTA upgrade), and a client for their serial boot loader. Firmware comes as
signed .gxf containers that it opens and checks first.

gxtool, the companion command-line tool, makes signing keys, packs and
inspects containers, makes the OTA server's settings, and runs the upgrades,
the OTA server and the device search without a window.
${sample_key_warning}")
set(CPACK_DEBIAN_NODEPROBE_DESCRIPTION "device finder for Mirelo devices
nodeprobe finds Mirelo devices (relay boards, interface converters) on a
chosen network by UDP multicast, shows what each reports about itself (model,
software and hardware version, serial number) and reads and writes its IPv4
settings. It also reaches a single device on a serial port or USB HID.")
set(CPACK_DEBIAN_GXLIB_DESCRIPTION "device access library for Mirelo devices
libgx talks to Mirelo devices (relay boards, interface converters) over a
serial port, USB HID or UDP through nine C calls: list, open and close
devices, read their information and parameter blocks, write their IPv4
settings and switch their relays.

This package also holds the udev rule that gives the user at the seat access
to the devices' USB HID interface.")
set(CPACK_DEBIAN_GXLIB_DEV_DESCRIPTION "device access library for Mirelo devices - development files
libgx talks to Mirelo devices (relay boards, interface converters) over a
serial port, USB HID or UDP through nine C calls.

This package holds the header gx.h, which documents every call, and the
pkg-config file gx.pc for building programs against libgx.")

include(CPack)
