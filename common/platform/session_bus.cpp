// sd-bus client of the window scheme in session_bus.h. Each call opens its own
// connection to the session bus and closes it again, as a one-shot message.
#include "common/platform/session_bus.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace korval::platform {
namespace {

// In microseconds, as sd_bus_call takes it: two seconds. It bounds CallWindowMethod only;
// NameHasOwner uses sd_bus_call_method, which has no timeout argument.
constexpr uint64_t kCallTimeoutUsec = 2'000'000;

// The flush before the close writes out what is still queued; closing alone would drop it.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// error may be null, as WindowClassOwned passes it; the text is then dropped.
void SetError(std::string* error, std::string text) {
  if (error != nullptr)
    *error = std::move(text);
}

// A bus name element: letters, digits, "_" and "-", not starting with a digit.
bool IsNameElement(const std::string& text) {
  // The empty test must come first, since text[0] is read after it. The limit of 200 keeps the bus
  // name, with the 15 characters of kWindowBusPrefix, to 215 at most, within D-Bus's 255. A dot is
  // refused below, so a class cannot add further elements to the name.
  if (text.empty() || text.size() > 200 || (text[0] >= '0' && text[0] <= '9'))
    return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

// A member name: as an element, without "-".
bool IsMemberName(const std::string& text) {
  return IsNameElement(text) && text.find('-') == std::string::npos;
}

Bus OpenSessionBus(std::string* error) {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0) {
    SetError(error, std::string("no session bus: ") + std::strerror(-r));
    return nullptr;
  }
  return Bus(bus);
}

bool NameHasOwner(sd_bus* bus, const std::string& name) {
  sd_bus_error callError = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner", &callError, &reply, "s",
                                   name.c_str());
  // Freed before r is tested, so both ways out release it. A failed query counts as no owner.
  sd_bus_error_free(&callError);
  if (r < 0)
    return false;
  Message owned(reply);
  // sd-bus stores a "b" as a whole int, so a C++ bool here would be overrun.
  int has = 0;
  return sd_bus_message_read(reply, "b", &has) >= 0 && has != 0;
}

// The method call message, or nullptr with *error set.
Message NewCall(sd_bus* bus, const std::string& windowClass, const std::string& method,
                std::string* error) {
  sd_bus_message* call = nullptr;
  const int r = sd_bus_message_new_method_call(bus, &call, WindowBusName(windowClass).c_str(),
                                               kWindowObjectPath, kWindowInterface, method.c_str());
  if (r < 0) {
    SetError(error, std::string("cannot build the call: ") + std::strerror(-r));
    return nullptr;
  }
  return Message(call);
}

bool CheckNames(const std::string& windowClass, const std::string& method, std::string* error) {
  if (!IsNameElement(windowClass)) {
    SetError(error, "\"" + windowClass + "\" is no window class");
    return false;
  }
  if (!IsMemberName(method)) {
    SetError(error, "\"" + method + "\" is no method name");
    return false;
  }
  return true;
}

}  // namespace

std::string WindowBusName(const std::string& windowClass) {
  return kWindowBusPrefix + windowClass;
}

bool WindowClassOwned(const std::string& windowClass) {
  if (!IsNameElement(windowClass))
    return false;
  const Bus bus = OpenSessionBus(nullptr);
  return bus && NameHasOwner(bus.get(), WindowBusName(windowClass));
}

bool CallWindowMethod(const std::string& windowClass, const std::string& method,
                      std::string* error) {
  // Names are tested before a connection is opened, so a bad one fails with its own text and no
  // bus traffic.
  if (!CheckNames(windowClass, method, error))
    return false;
  const Bus bus = OpenSessionBus(error);
  if (!bus)
    return false;
  const Message call = NewCall(bus.get(), windowClass, method, error);
  if (!call)
    return false;
  sd_bus_error callError = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call(bus.get(), call.get(), kCallTimeoutUsec, &callError, &reply);
  // Owned before r is tested, so both returns release it. The answer's contents are not read: that
  // it came without an error is enough.
  Message answered(reply);
  if (r < 0) {
    // why can point into callError, so the text has to be copied by SetError before
    // sd_bus_error_free. Without a message, the negative r supplies an errno text.
    const char* why = callError.message != nullptr ? callError.message : std::strerror(-r);
    SetError(error, method + " on " + WindowBusName(windowClass) + " failed: " + why);
    sd_bus_error_free(&callError);
    return false;
  }
  return true;
}

bool PostWindowMethod(const std::string& windowClass, const std::string& method,
                      std::string* error) {
  if (!CheckNames(windowClass, method, error))
    return false;
  const Bus bus = OpenSessionBus(error);
  if (!bus)
    return false;
  const Message call = NewCall(bus.get(), windowClass, method, error);
  if (!call)
    return false;
  // With no reply expected, a missing owner goes unnoticed here: true means the call was written
  // to the bus, not that a window took it.
  int r = sd_bus_message_set_expect_reply(call.get(), 0);
  if (r >= 0)
    r = sd_bus_send(bus.get(), call.get(), nullptr);
  // sd_bus_send may only queue the message. Flushing here, not just in BusDeleter, puts a write
  // failure into r, where it can be reported.
  if (r >= 0)
    r = sd_bus_flush(bus.get());
  if (r < 0) {
    SetError(error,
             method + " to " + WindowBusName(windowClass) + " not sent: " + std::strerror(-r));
    return false;
  }
  return true;
}

}  // namespace korval::platform
