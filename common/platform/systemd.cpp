// systemd's manager over sd-bus. Every call is one synchronous method call on
// the system bus; nothing is cached between calls, so a unit file that another
// program installs or removes is seen at the next call.
#include "common/platform/systemd.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <set>

namespace korval::platform {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kService = "org.freedesktop.systemd1.Service";
constexpr const char* kJob = "org.freedesktop.systemd1.Job";

// Owns one sd_bus_error and one reply message for the length of one call.
struct Call {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ~Call() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
  // The system's text for a failed call r (negative errno).
  std::string Text(int r) const {
    if (error.message != nullptr && *error.message != '\0')
      return error.message;
    if (error.name != nullptr)
      return error.name;
    return std::strerror(-r);
  }
};

// Appends a string array ("as") to message m.
int AppendStrings(sd_bus_message* m, const std::vector<std::string>& values) {
  int r = sd_bus_message_open_container(m, 'a', "s");
  for (const std::string& v : values) {
    if (r >= 0)
      r = sd_bus_message_append_basic(m, 's', v.c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

class SdBusSystemd final : public Systemd {
 public:
  explicit SdBusSystemd(sd_bus* bus) : bus_(bus) {}
  ~SdBusSystemd() override { sd_bus_flush_close_unref(bus_); }

  SystemdResult Reload() override {
    Call call;
    const int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "Reload",
                                     &call.error, &call.reply, "");
    return Result(call, r);
  }

  SystemdResult EnableUnitFiles(const std::vector<std::string>& units) override {
    // Persistent (not runtime), and force: an older link of the same name is replaced.
    return UnitFilesCall("EnableUnitFiles", units, "bb", false, true);
  }

  SystemdResult DisableUnitFiles(const std::vector<std::string>& units) override {
    return UnitFilesCall("DisableUnitFiles", units, "b", false, false);
  }

  SystemdResult StartUnit(const std::string& unit) override { return JobCall("StartUnit", unit); }
  SystemdResult StopUnit(const std::string& unit) override { return JobCall("StopUnit", unit); }

  UnitStatus Status(const std::string& unit) override {
    UnitStatus status;
    const bool unitFile = UnitFileExists(unit);
    const std::string path = UnitPath(unit);
    if (path.empty())
      return status;
    const std::string loadState = StringProperty(path, kUnit, "LoadState");
    status.known = unitFile || loadState == "loaded";
    if (!status.known)
      return status;
    status.activeState = StringProperty(path, kUnit, "ActiveState");
    status.subState = StringProperty(path, kUnit, "SubState");
    status.jobType = JobType(path);
    status.mainPid = Trivial<uint32_t>(path, kService, "MainPID", 'u');
    status.startTimeout =
        std::chrono::microseconds(Trivial<uint64_t>(path, kService, "TimeoutStartUSec", 't'));
    status.stopTimeout =
        std::chrono::microseconds(Trivial<uint64_t>(path, kService, "TimeoutStopUSec", 't'));
    return status;
  }

  std::vector<std::string> UnitsByDescription(const std::string& description) override {
    std::vector<std::string> found;
    std::set<std::string> loaded;
    ListUnits(description, &found, &loaded);
    // Unit files that are not loaded: load each to read its Description.
    for (const std::string& name : UnitFileNames()) {
      if (loaded.count(name) != 0 || name.find("@.") != std::string::npos)  // templates
        continue;
      const std::string path = UnitPath(name);
      if (!path.empty() && StringProperty(path, kUnit, "Description") == description)
        found.push_back(name);
    }
    return found;
  }

 private:
  static SystemdResult Result(const Call& call, int r) {
    return r < 0 ? SystemdResult{call.Text(r)} : SystemdResult{};
  }

  SystemdResult UnitFilesCall(const char* method, const std::vector<std::string>& units,
                              const char* flagTypes, bool runtime, bool force) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kDestination, kManagerPath, kManager, method);
    if (r >= 0)
      r = AppendStrings(m, units);
    if (r >= 0) {
      const int runtimeFlag = runtime ? 1 : 0;
      const int forceFlag = force ? 1 : 0;
      r = std::strlen(flagTypes) == 2 ? sd_bus_message_append(m, flagTypes, runtimeFlag, forceFlag)
                                      : sd_bus_message_append(m, flagTypes, runtimeFlag);
    }
    Call call;
    if (r >= 0)
      r = sd_bus_call(bus_, m, 0, &call.error, &call.reply);
    sd_bus_message_unref(m);
    return Result(call, r);
  }

  SystemdResult JobCall(const char* method, const std::string& unit) {
    Call call;
    const int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, method,
                                     &call.error, &call.reply, "ss", unit.c_str(), "replace");
    return Result(call, r);
  }

  // The object path of the unit: GetUnit for a loaded one, LoadUnit otherwise
  // (which also answers for a name without a file, with LoadState "not-found").
  std::string UnitPath(const std::string& unit) {
    for (const char* method : {"GetUnit", "LoadUnit"}) {
      Call call;
      const char* path = nullptr;
      if (sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, method, &call.error,
                             &call.reply, "s", unit.c_str()) >= 0 &&
          sd_bus_message_read(call.reply, "o", &path) >= 0 && path != nullptr)
        return path;
    }
    return {};
  }

  bool UnitFileExists(const std::string& unit) {
    Call call;
    return sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "GetUnitFileState",
                              &call.error, &call.reply, "s", unit.c_str()) >= 0;
  }

  std::string StringProperty(const std::string& path, const char* interface, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    std::string result;
    if (sd_bus_get_property_string(bus_, kDestination, path.c_str(), interface, name, &error,
                                   &value) >= 0 &&
        value != nullptr)
      result = value;
    free(value);
    sd_bus_error_free(&error);
    return result;
  }

  template <typename T>
  T Trivial(const std::string& path, const char* interface, const char* name, char type) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    T value{};
    if (sd_bus_get_property_trivial(bus_, kDestination, path.c_str(), interface, name, &error, type,
                                    &value) < 0)
      value = T{};
    sd_bus_error_free(&error);
    return value;
  }

  // The type of the job queued for the unit ("start", "stop", ...), empty when none.
  std::string JobType(const std::string& unitPath) {
    Call call;
    uint32_t id = 0;
    const char* jobPath = nullptr;
    if (sd_bus_get_property(bus_, kDestination, unitPath.c_str(), kUnit, "Job", &call.error,
                            &call.reply, "(uo)") < 0 ||
        sd_bus_message_read(call.reply, "(uo)", &id, &jobPath) < 0 || id == 0 || jobPath == nullptr)
      return {};
    // The job may have ended in between: then there is none.
    return StringProperty(jobPath, kJob, "JobType");
  }

  void ListUnits(const std::string& description, std::vector<std::string>* found,
                 std::set<std::string>* loaded) {
    Call call;
    if (sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "ListUnits", &call.error,
                           &call.reply, "") < 0 ||
        sd_bus_message_enter_container(call.reply, 'a', "(ssssssouso)") < 0)
      return;
    const char *name, *desc, *load, *active, *sub, *following, *path, *jobType, *jobPath;
    uint32_t jobId;
    while (sd_bus_message_read(call.reply, "(ssssssouso)", &name, &desc, &load, &active, &sub,
                               &following, &path, &jobId, &jobType, &jobPath) > 0) {
      // A unit without a file of its own is only a name that something refers to.
      if (std::strcmp(load, "not-found") == 0)
        continue;
      loaded->insert(name);
      if (description == desc)
        found->push_back(name);
    }
  }

  std::vector<std::string> UnitFileNames() {
    std::vector<std::string> names;
    Call call;
    if (sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "ListUnitFiles", &call.error,
                           &call.reply, "") < 0 ||
        sd_bus_message_enter_container(call.reply, 'a', "(ss)") < 0)
      return names;
    const char *path, *state;
    while (sd_bus_message_read(call.reply, "(ss)", &path, &state) > 0) {
      const char* slash = std::strrchr(path, '/');
      names.emplace_back(slash != nullptr ? slash + 1 : path);
    }
    return names;
  }

  sd_bus* bus_;
};

}  // namespace

std::unique_ptr<Systemd> Systemd::Connect(std::string* error) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  // The connection is only known to work once systemd has answered on it.
  Call call;
  char* state = nullptr;
  if (r >= 0)
    r = sd_bus_get_property_string(bus, kDestination, kManagerPath, kManager, "SystemState",
                                   &call.error, &state);
  free(state);
  if (r < 0) {
    if (error != nullptr)
      *error = call.Text(r);
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return std::make_unique<SdBusSystemd>(bus);
}

std::string SystemUnitFolder() {
  return "/etc/systemd/system/";
}

}  // namespace korval::platform
