// The systems the helper and its clients run on, named as plain values.
//
// Where the two kernels answer differently, the decision around the system
// call is a plain function that takes the system as a parameter, so that
// the tests here run it with a Mac's answers as well as Linux's. kThisSystem
// is the one value that comes from the build.
#pragma once

namespace quorvel::platform {

enum class System { kLinux, kMacOS };

#if defined(__APPLE__)
inline constexpr System kThisSystem = System::kMacOS;
#else
inline constexpr System kThisSystem = System::kLinux;
#endif

}  // namespace quorvel::platform
