# Read by CMake after its Darwin platform settings (the toolchain names it
# as CMAKE_USER_MAKE_RULES_OVERRIDE). Every macOS since 10.5 takes run
# paths; CMake enables them only when the host says it is such a macOS.
set(CMAKE_SHARED_LIBRARY_RUNTIME_C_FLAG "-Wl,-rpath,")
