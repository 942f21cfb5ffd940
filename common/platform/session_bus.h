// The desktop's window messages on the session D-Bus. A program that owns a
// window class C owns the bus name "org.korvaldesk." + C, with an object at
// "/" whose interface "org.korvaldesk.Window" has one method without
// arguments per message the window takes:
//   "TnKORVALdeskforWindows" (tray manager): SettingsChanged
//   "TnDisplayform", "TnZEDEdadezeZuvudav" (display program): Raise, Close
// "Is there such a window" becomes "has the name an owner". This is the plain
// client for programs without Qt; Qt programs may use QtDBus for the same scheme.
#pragma once

#include <string>

namespace korval::platform {

inline constexpr const char* kWindowBusPrefix = "org.korvaldesk.";
inline constexpr const char* kWindowObjectPath = "/";
inline constexpr const char* kWindowInterface = "org.korvaldesk.Window";

// "org.korvaldesk." + windowClass.
std::string WindowBusName(const std::string& windowClass);

// Whether a program on the session bus owns the name of windowClass; false when
// there is no session bus.
bool WindowClassOwned(const std::string& windowClass);

// Calls method on the owner of windowClass and waits (at most two seconds) for
// its answer. false with *error set when there is no session bus, no owner, or
// the call failed.
bool CallWindowMethod(const std::string& windowClass, const std::string& method,
                      std::string* error);

// Sends the call without waiting for an answer (as a posted window message);
// false with *error set when it could not be sent.
bool PostWindowMethod(const std::string& windowClass, const std::string& method,
                      std::string* error);

}  // namespace korval::platform
