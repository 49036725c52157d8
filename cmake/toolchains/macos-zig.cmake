# Shared part of the macOS cross toolchain files: the Zig toolchain that
# scripts/macos-toolchain installs, run through the wrappers in bin/.
# The including file sets QUORVEL_MACOS_ARCH (arm64 or x86_64) first.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${QUORVEL_MACOS_ARCH})
# The oldest macOS the build runs on, as the project declares it; Zig takes
# it as part of the target triple.
include(${CMAKE_CURRENT_LIST_DIR}/../deployment_target.cmake)
if(QUORVEL_MACOS_ARCH STREQUAL "arm64")
  set(zig_arch aarch64)
else()
  set(zig_arch ${QUORVEL_MACOS_ARCH})
endif()
set(zig_target "${zig_arch}-macos.${CMAKE_OSX_DEPLOYMENT_TARGET}")

set(zig_bin ${CMAKE_CURRENT_LIST_DIR}/bin)
set(CMAKE_C_COMPILER ${zig_bin}/zig-cc)
set(CMAKE_CXX_COMPILER ${zig_bin}/zig-c++)
set(CMAKE_C_COMPILER_TARGET ${zig_target})
set(CMAKE_CXX_COMPILER_TARGET ${zig_target})
set(CMAKE_AR ${zig_bin}/zig-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${zig_bin}/zig-ranlib CACHE FILEPATH "ranlib")

# Zig brings the SDK's headers and libSystem's stubs itself: no sysroot, no
# -arch (one architecture per build), and nothing of the host's libraries.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# CMake wants install_name_tool for Mach-O; a cross build is checked, never
# installed.
find_program(true_program true REQUIRED)
set(CMAKE_INSTALL_NAME_TOOL ${true_program} CACHE FILEPATH "" FORCE)
# CMake gives a Mach-O library an install name under @rpath (MACOSX_RPATH)
# only where it knows run paths work, which it judges by the host's macOS
# version (sw_vers): none here, so it would name the build tree instead.
# macos-rules.cmake says they work, after CMake's own platform settings.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/macos-rules.cmake)
# Its one shared library, libquorvel, is linked by ld64.lld instead of Zig's
# linker (zig-tool hands it on: see ld64-link), so that its install name,
# versions and exports are those Apple's ld64 makes of lib/CMakeLists.txt's
# settings; scripts/build-macos checks them.
