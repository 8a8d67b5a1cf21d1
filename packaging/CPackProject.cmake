# Read by cpack before it makes the packages. dpkg-shlibdeps finds the
# libraries of the architecture in DEB_HOST_ARCH (with that architecture's
# objdump); without it, of the build machine's.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()
