// projectinfo.h — the program's name and version.
//
// The major version is what both ends of a connection must share; the full version is shown to
// the user.
#pragma once

namespace ProjectInfo {

inline constexpr char name[] = "twyned";
inline constexpr char version[] = "2.28.17";
inline constexpr char majorVersion[] = "2.28";

}  // namespace ProjectInfo
