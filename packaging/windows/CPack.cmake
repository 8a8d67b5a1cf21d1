# The Windows downloads, made from the program folder that `cmake --install`
# fills: a zip to unpack anywhere, and an installer (NSIS; Debian's nsis
# package provides makensis) with a Start-menu entry and an uninstaller.
#   cpack -G ZIP     pelgrid-lumistat-<version>-win64.zip
#   cpack -G NSIS    pelgrid-lumistat-<version>-win64.exe

set(CPACK_GENERATOR "ZIP;NSIS")
set(CPACK_PACKAGE_NAME "pelgrid-lumistat")
set(CPACK_PACKAGE_VENDOR "The Pelgrid Lumistat developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://pelgrid.github.io/lumistat/")
set(CPACK_SYSTEM_NAME "win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Pelgrid Lumistat")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Pelgrid Lumistat")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)

# The Start-menu entry: the program, under its own name.
set(CPACK_PACKAGE_EXECUTABLES "pelgrid-lumistat" "Pelgrid Lumistat")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
set(CPACK_NSIS_DISPLAY_NAME "Pelgrid Lumistat")
set(CPACK_NSIS_PACKAGE_NAME "Pelgrid Lumistat")
set(CPACK_NSIS_MUI_ICON "${PROJECT_SOURCE_DIR}/packaging/windows/pelgrid-lumistat.ico")
set(CPACK_NSIS_MUI_UNIICON "${PROJECT_SOURCE_DIR}/packaging/windows/pelgrid-lumistat.ico")
set(CPACK_NSIS_INSTALLED_ICON_NAME "pelgrid-lumistat.exe")
set(CPACK_NSIS_URL_INFO_ABOUT "${CPACK_PACKAGE_HOMEPAGE_URL}")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
# A 64-bit installer for a 64-bit program: it runs where only 64-bit Windows
# programs can (Wine without its 32-bit part), installs into "Program Files",
# not "Program Files (x86)", and writes the 64-bit registry.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")

include(CPack)
