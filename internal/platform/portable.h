// Which of two ways the platform layer takes where systems differ.
//
// Linux makes a descriptor with its flags in one call (pipe2, accept4,
// SOCK_CLOEXEC, SOCK_NONBLOCK) and closes a range of descriptors in one
// (close_range). macOS has none of these: it takes the portable way, a
// plain call followed at once by fcntl, and a close per open descriptor.
// A build with -DQUORVEL_PORTABLE_PATHS=ON takes the portable way on Linux
// too, wherever it compiles there, so that the whole suite runs here on the
// code a Mac runs; only calls that exist on macOS alone stay untested.
#pragma once

#if defined(__linux__) && !defined(QUORVEL_PORTABLE_PATHS)
#define QUORVEL_LINUX_CALLS 1
#else
#define QUORVEL_LINUX_CALLS 0
#endif
