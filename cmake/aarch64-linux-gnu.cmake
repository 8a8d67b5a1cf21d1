# Cross-compiling for 64-bit ARM Linux (Raspberry Pi OS and Debian on arm64)
# with Debian's own multiarch toolchain: crossbuild-essential-arm64 and the
# :arm64 development packages, installed beside the build machine's own
# (dpkg --add-architecture arm64). No sysroot: the arm64 headers and
# libraries live in /usr/include and /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(LUMISTAT_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${LUMISTAT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LUMISTAT_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${LUMISTAT_CROSS_TRIPLE})

# pkg-config reads the arm64 .pc files (and the architecture-independent
# ones, such as udev's and systemd's directories), never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${LUMISTAT_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run through Debian's qemu-user-static; the ELF interpreter
# and the libraries are the multiarch ones of the build machine.
find_program(LUMISTAT_QEMU_AARCH64 qemu-aarch64-static)
if(LUMISTAT_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMISTAT_QEMU_AARCH64})
endif()

