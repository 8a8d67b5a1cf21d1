# Debian package of the panel: `cpack -G DEB` in the build directory (or
# `cmake --build . --target package`). Needs dpkg-dev for dpkg-shlibdeps.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "pelgrid-lumistat")
set(CPACK_PACKAGE_VENDOR "The Pelgrid Lumistat developers")
set(CPACK_PACKAGE_CONTACT "The Pelgrid Lumistat developers <lumistat@pelgrid.github.io>"
    CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "Desktop panel that sets the power and the limits of the three channels of a
Pelgrid USB dimmer card, shows the values the card reports and follows cards
as they are plugged in and pulled out. pelgrid-ctl does the same from a shell,
a script or cron; pelgrid-mqtt (a systemd service, not enabled by installing)
puts the cards on an MQTT broker and announces them to Home Assistant. The
package includes udev rules that give the user at the seat, and the service's
group, access to the card.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://pelgrid.github.io/lumistat/")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)

# Installed as the distribution's own packages are: below /usr, whatever
# CMAKE_INSTALL_PREFIX says. The DEB generator stages with DESTDIR by itself,
# so the udev rule's absolute directory (LUMISTAT_UDEV_RULES_DIR) lands in
# the package, not on this machine. The same holds for the systemd unit,
# the sysusers.d file and /etc/pelgrid-mqtt.conf (a conffile: dpkg keeps the
# administrator's changes on upgrade).
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# udev applies the rule; logind (systemd) then hands the seat user the ACL.
# Qt's Wayland platform: in a Wayland session Qt uses it when it is
# installed and falls back to X11 through XWayland when it is not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/deb/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/deb/postrm"
    "${PROJECT_SOURCE_DIR}/packaging/deb/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/\\\\.cache/")

include(CPack)
