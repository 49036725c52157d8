# The oldest macOS the build runs on: the root CMakeLists.txt and the macOS
# cross toolchain files both read it from here. The C++ library must have
# everything the code uses by then: floating-point std::to_chars (13.3) and
# std::atomic::wait (11.0). Ignored off Apple.
set(CMAKE_OSX_DEPLOYMENT_TARGET "13.3" CACHE STRING
    "oldest macOS the build runs on")
