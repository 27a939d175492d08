// Commands about the application and the device's space: register,
// unregister, apps, app-info, df, timeouts.
#include "command.h"
#include "device_words.h"
#include "failure.h"
#include "format.h"
#include "listing.h"
#include "table.h"
#include "utf8.h"

namespace kivo::cli {
namespace {

struct AppRecord {
  uint32_t id = 0;
  std::string attribute1, attribute2;
};

AppRecord DescribeApplication(const Application& app, uint32_t id) {
  ReturnedText one, two;
  app.CheckRead(
      [&] {
        return KIVOLIB_GetApplicationAttributesUtf8(app.handle(), id, one.data(), one.capacity(), two.data(),
                                                    two.capacity());
      },
      "cannot describe application " + std::to_string(id));
  AppRecord r;
  r.id = id;
  r.attribute1 = one.str();
  r.attribute2 = two.str();
  return r;
}

json::Value AppJson(const AppRecord& r, uint32_t self) {
  json::Value v = json::Value::Object();
  v.Set("id", r.id).Set("attribute1", r.attribute1).Set("attribute2", r.attribute2).Set("self", r.id == self);
  return v;
}

std::string Target(const Application& app) {
  return app.connection().url.empty() ? "the local device" : app.connection().url;
}

Reply RunRegister(Invocation& inv) {
  const Application& app = *inv.app;
  const Identity& id = app.identity();
  Reply reply;
  json::Value identity = json::Value::Object();
  identity.Set("vendor", id.vendor).Set("name", id.name).Set("version", id.version);
  reply.json.Set("applicationId", app.id()).Set("identity", identity).Set("target", Target(app));
  reply.text = KeyValues({{"application", std::to_string(app.id())},
                          {"identity", id.vendor + " / " + id.name + " / " + id.version},
                          {"target", Target(app)}});
  return reply;
}

Reply RunUnregister(Invocation& inv) {
  Application& app = *inv.app;
  const uint32_t id = app.id();
  Reply reply;
  reply.json.Set("applicationId", id);
  if (inv.args.Flag("remove")) {
    app.Check(KIVOLIB_RemoveApplication(app.handle()), "cannot remove application " + std::to_string(id));
    app.Forget();
    reply.json.Set("removed", true);
    inv.Note("application " + std::to_string(id) + " removed from " + Target(app) +
             ", with all its blocks and groups");
    return reply;
  }
  const ApplicationHandle handle = app.handle();
  const uint32_t r = app.Unregister();
  if (r != KIVOLIB_STATUS_SUCCESS) {
    throw ResultFailure(r, TargetContext("cannot unregister application " + std::to_string(id), app.connection(), handle));
  }
  reply.json.Set("removed", false);
  inv.Note("registration of application " + std::to_string(id) +
           " ended; the application and its blocks stay on the device (--remove deletes them)");
  return reply;
}

Reply RunApps(Invocation& inv) {
  const Application& app = *inv.app;
  const std::vector<uint32_t> ids =
      ReadWholeList(app, "the applications", [&](uint32_t start, uint32_t* total, uint32_t* count, uint32_t* entries) {
        return KIVOLIB_GetRegisteredApplications(app.handle(), start, total, count, entries);
      });
  Reply reply;
  json::Value list = json::Value::Array();
  Table table({"ID", "ATTRIBUTE 1", "ATTRIBUTE 2"});
  for (uint32_t id : ids) {
    const AppRecord r = DescribeApplication(app, id);
    list.Push(AppJson(r, app.id()));
    table.Add({std::to_string(id) + (id == app.id() ? "*" : ""), r.attribute1, r.attribute2});
  }
  reply.json.Set("applications", list).Set("count", ids.size());
  reply.text = table.Render();
  inv.Note("* this application");
  return reply;
}

Reply RunAppInfo(Invocation& inv) {
  const Application& app = *inv.app;
  uint32_t id = app.id();
  if (!inv.args.arguments.empty() && !ParseU32(inv.args.arguments[0], &id)) {
    throw InvalidArgument("\"" + inv.args.arguments[0] + "\" is not an application ID (kivo apps lists them)");
  }
  const AppRecord r = DescribeApplication(app, id);
  Reply reply;
  reply.json = AppJson(r, app.id());
  reply.text = KeyValues({{"application", std::to_string(r.id) + (r.id == app.id() ? " (this application)" : "")},
                          {"attribute 1", r.attribute1},
                          {"attribute 2", r.attribute2}});
  return reply;
}

Reply RunDf(Invocation& inv) {
  const Application& app = *inv.app;
  uint32_t available = 0;
  app.CheckRead([&] { return KIVOLIB_GetBytesAvailable(app.handle(), &available); }, "cannot ask for the free space");
  Reply reply;
  reply.json.Set("bytesAvailable", available);
  reply.text = HumanSizeWithBytes(available) + " available\n";
  return reply;
}

std::string Seconds(uint32_t s) {
  std::string text = std::to_string(s) + " s";
  if (s >= 3600 && s % 3600 == 0) return text + " (" + std::to_string(s / 3600) + " h)";
  if (s >= 60 && s % 60 == 0) return text + " (" + std::to_string(s / 60) + " min)";
  return text;
}

Reply RunTimeouts(Invocation& inv) {
  const Application& app = *inv.app;
  uint32_t idle = 0, second = 0;
  app.CheckRead([&] { return KIVOLIB_GetTimeoutValues(app.handle(), &idle, &second); }, "cannot ask for the timeouts");
  Reply reply;
  reply.json.Set("idleTimeout", idle).Set("secondTimeout", second);
  reply.text = KeyValues({{"idle timeout", Seconds(idle)}, {"second timeout", Seconds(second)}});
  return reply;
}

}  // namespace

std::vector<CommandSpec> ApplicationCommands() {
  return {
      {"register", "", "register the application and show its ApplicationId",
       "Every kivo command registers with the same identity (--app-vendor, --app-name, --app-version), so the "
       "device gives the same ApplicationId each time and the blocks stay the application's; the registration "
       "ends when the command does.",
       {}, 0, 0, Needs::kApplication, RunRegister},
      {"unregister", "", "end the registration (--remove: delete the application and all it owns)", "",
       {{"remove", nullptr, "remove the application from the device, with all its blocks and groups"}},
       0, 0, Needs::kApplication, RunUnregister},
      {"apps", "", "list the applications registered with the device", "", {}, 0, 0, Needs::kReadingApplication, RunApps},
      {"app-info", "[ID]", "describe an application (default: this one)", "", {}, 0, 1, Needs::kReadingApplication,
       RunAppInfo},
      {"df", "", "show the device's free space", "", {}, 0, 0, Needs::kReadingApplication, RunDf},
      {"timeouts", "", "show the device's idle timeout and its second timeout value", "", {}, 0, 0,
       Needs::kReadingApplication, RunTimeouts},
  };
}

}  // namespace kivo::cli
