# The Debian packages: `cpack -G DEB` in the build directory (or
# `cmake --build . --target package`) makes one package per program from the
# one build, each from its install component (packaging/CMakeLists.txt and
# the top-level CMakeLists.txt say which file goes where):
#   pelgrid-common    the udev rules, the group pelgrid, the README
#   pelgrid-lumistat  the panel, its menu entry, icons and AppStream data
#   pelgrid-ctl       the command-line tool
#   pelgrid-mqtt      the MQTT bridge and its service
#   pelgrid-dmx       the sACN and Art-Net receiver and its service
# Each depends on pelgrid-common and on the libraries its programs link, as
# dpkg-shlibdeps (dpkg-dev) finds them. In a cross build (the arm64 preset)
# the packages are for that architecture; pelgrid-common is the same "all"
# package from either.
#
# A further program: an install component for its directory (top-level
# CMakeLists.txt), lumistat_package_docs() for it (packaging/CMakeLists.txt)
# and a line in the table below.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "pelgrid-lumistat")
set(CPACK_PACKAGE_VENDOR "The Pelgrid Lumistat developers")
set(CPACK_PACKAGE_CONTACT "The Pelgrid Lumistat developers <lumistat@pelgrid.github.io>"
    CACHE STRING "Maintainer of the Debian packages")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# CPack puts a summary other than its own default in front of every
# package's description; each package has its own (the table below).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://pelgrid.github.io/lumistat/")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)

# Installed as the distribution's own packages are: below /usr, whatever
# CMAKE_INSTALL_PREFIX says. The DEB generator stages with DESTDIR by itself,
# so the udev rules' absolute directory (LUMISTAT_UDEV_RULES_DIR) lands in
# the package, not on this machine. The same holds for the systemd unit,
# the sysusers.d files and /etc/pelgrid-mqtt.conf (a conffile: dpkg keeps the
# administrator's changes on upgrade).
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

set(CPACK_DEB_COMPONENT_INSTALL ON)
get_property(CPACK_COMPONENTS_ALL GLOBAL PROPERTY LUMISTAT_PACKAGE_COMPONENTS)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# 1.0.0-1 was one package with every program; -2 is the first of the split.
set(LUMISTAT_DEB_RELEASE 2)
set(LUMISTAT_DEB_SPLIT_VERSION "${PROJECT_VERSION}-2")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${LUMISTAT_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE "pelgrid-lumistat")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(LUMISTAT_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LUMISTAT_DEB_ARCH})
endif()
# dpkg-shlibdeps reads the architecture it resolves libraries for from the
# environment (DEB_HOST_ARCH): cpack sets it from here.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackProject.cmake)

set(_common "pelgrid-common (= ${LUMISTAT_DEB_SPLIT_VERSION})")
# Files that were in the single package move to the new ones: dpkg lets them
# take the files over from it, and replaces it, without a conflict.
set(_from_single "pelgrid-lumistat (<< ${LUMISTAT_DEB_SPLIT_VERSION})")

# component | package | Depends (beside the libraries) | Recommends | Suggests | Breaks/Replaces | maintainer scripts (packaging/deb/DIR)
set(_packages
  "common|pelgrid-common||udev||${_from_single}|common"
  "lumistat|pelgrid-lumistat|${_common}|qt6-wayland, pelgrid-ctl|pelgrid-mqtt||"
  "ctl|pelgrid-ctl|${_common}|||${_from_single}|"
  "mqtt|pelgrid-mqtt|${_common}||mosquitto|${_from_single}|mqtt"
  "dmx|pelgrid-dmx|${_common}||||dmx")

set(_summary_common "udev rules and system group for Pelgrid USB dimmer cards")
set(_text_common
"What every Pelgrid Lumistat program needs to reach a Pelgrid USB dimmer card:
the udev rules that give the user at the seat access to the card (uaccess)
and give the cards' nodes to the system group pelgrid (mode 0660), which the
services' users join, and that group. The README is in this package.")
set(_summary_lumistat "desktop control panel for the Pelgrid USB dimmer card")
set(_text_lumistat
"Desktop panel that sets the power and the limits of the three channels of a
Pelgrid USB dimmer card, shows the values the card reports and follows cards
as they are plugged in and pulled out.")
set(_summary_ctl "command-line tool for Pelgrid USB dimmer cards")
set(_text_ctl
"pelgrid-ctl lists Pelgrid USB dimmer cards, reads a card's status and sets
its powers and limits, with fades, from a shell, a script or cron; text or
JSON output and exit codes from sysexits.h. It needs no graphical
libraries.")
set(_summary_mqtt "MQTT and Home Assistant bridge for Pelgrid USB dimmer cards")
set(_text_mqtt
"pelgrid-mqtt puts Pelgrid USB dimmer cards on an MQTT broker and announces
them to Home Assistant: every channel a dimmable light, every limit a
number. It runs as a systemd service under its own system user, which
installing leaves disabled. It needs no graphical libraries.")
set(_summary_dmx "sACN and Art-Net receiver for Pelgrid USB dimmer cards")
set(_text_dmx
"pelgrid-dmx makes every Pelgrid USB dimmer card of its machine three dimmer
channels of a DMX universe, received from lighting consoles over sACN (E1.31)
and Art-Net, with the receive rules of both standards. It runs as a systemd
service under its own system user, which installing leaves disabled. It
needs no graphical libraries.")

foreach(_row IN LISTS _packages)
  string(REPLACE "|" ";" _f "${_row}")
  list(GET _f 0 _comp)
  if(NOT _comp IN_LIST CPACK_COMPONENTS_ALL)
    continue()
  endif()
  list(GET _f 1 _name)
  list(GET _f 2 _depends)
  list(GET _f 3 _recommends)
  list(GET _f 4 _suggests)
  list(GET _f 5 _replaces)
  list(GET _f 6 _scripts)
  string(TOUPPER "${_comp}" _C)
  set(CPACK_DEBIAN_${_C}_PACKAGE_NAME "${_name}")
  set(CPACK_DEBIAN_${_C}_DESCRIPTION "${_summary_${_comp}}\n${_text_${_comp}}")
  set(CPACK_DEBIAN_${_C}_PACKAGE_DEPENDS "${_depends}")
  set(CPACK_DEBIAN_${_C}_PACKAGE_RECOMMENDS "${_recommends}")
  set(CPACK_DEBIAN_${_C}_PACKAGE_SUGGESTS "${_suggests}")
  set(CPACK_DEBIAN_${_C}_PACKAGE_BREAKS "${_replaces}")
  set(CPACK_DEBIAN_${_C}_PACKAGE_REPLACES "${_replaces}")
  if(_scripts)
    set(CPACK_DEBIAN_${_C}_PACKAGE_CONTROL_EXTRA "")
    foreach(_s postinst postrm conffiles)
      if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/deb/${_scripts}/${_s})
        list(APPEND CPACK_DEBIAN_${_C}_PACKAGE_CONTROL_EXTRA
             ${PROJECT_SOURCE_DIR}/packaging/deb/${_scripts}/${_s})
      endif()
    endforeach()
  endif()
endforeach()
# Rules, a group and text: the same on every architecture.
set(CPACK_DEBIAN_COMMON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_COMMON_PACKAGE_SHLIBDEPS OFF)

set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/\\\\.cache/")

include(CPack)
