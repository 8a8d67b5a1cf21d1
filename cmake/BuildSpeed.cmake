# What makes a build faster without changing what it builds, where the tools
# are installed (scripts/setup.sh installs both for the tests):
#
# - ccache, with every path in the objects relative to the source tree
#   (-ffile-prefix-map), so that a fresh clone in another folder reuses what
#   an earlier clone compiled. The build presets set CCACHE_BASEDIR to the
#   source tree and CCACHE_NOHASHDIR (the objects name no folder of their own).
#   The cache is ccache's own (~/.cache/ccache unless CCACHE_DIR says
#   otherwise). -DLUMISTAT_CCACHE=OFF compiles without it.
# - mold as the linker for the native builds (-DLUMISTAT_MOLD=OFF: the
#   compiler's default linker).
option(LUMISTAT_CCACHE "Compile through ccache where it is installed" ON)
option(LUMISTAT_MOLD "Link native builds with mold where it is installed" ON)

# Objects, debug information and __FILE__ name files relative to the source
# tree: the same bytes from any clone, which is what lets a cache share them.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")

if(LUMISTAT_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(LUMISTAT_CCACHE_PROGRAM ccache)
  if(LUMISTAT_CCACHE_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${LUMISTAT_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${LUMISTAT_CCACHE_PROGRAM})
  endif()
endif()

if(LUMISTAT_MOLD AND NOT CMAKE_CROSSCOMPILING)
  find_program(LUMISTAT_MOLD_PROGRAM mold)
  # GCC takes -fuse-ld=mold from version 12, clang from version 12.
  if(LUMISTAT_MOLD_PROGRAM AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
    add_link_options(-fuse-ld=mold)
  endif()
endif()
