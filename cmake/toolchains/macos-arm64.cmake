# macOS on Apple silicon, cross-built with Zig: see macos-zig.cmake.
set(QUORVEL_MACOS_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/macos-zig.cmake)
