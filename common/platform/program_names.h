// The programs of the suite by the file names they have in the program folder,
// and the name of the service, for the programs that start, find or end one
// another by name.
#pragma once

namespace korval {

inline constexpr const char* kKernelProgram = "KORVALcore";
inline constexpr const char* kServiceProgram = "KORVALsvc";
inline constexpr const char* kMailProgram = "Herald";
inline constexpr const char* kTrapProgram = "KORVALtrap";

// The service that runs kServiceProgram, as the service control manager knows it.
inline constexpr const char* kServiceName = "KORVALdeskService";

}  // namespace korval
