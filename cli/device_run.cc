// One device's sequence: register, the command, unregister.
#include "device_run.h"

#include <unistd.h>

#include "device_budget.h"

namespace kivo::cli {

Reply RunOnDevice(const DeviceWork& work) {
  const Needs needs = work.command.needs;
  std::unique_ptr<Application> app;
  if (needs == Needs::kApplication || needs == Needs::kReadingApplication) {
    app = std::make_unique<Application>(work.connect(), work.identity(), needs == Needs::kReadingApplication);
  }
  Invocation inv{work.args, work.settings, work.library, app.get(), nullptr};
  inv.connect = [&work](const ParsedArgs&) {
    BeforeDeviceCall();
    return work.connect();
  };
  inv.fleet = work.fleet;
  inv.outputFile = work.outputFile;
  inv.notes = work.notes;
  Reply reply = work.command.run(inv);
  if (app) {
    const uint32_t r = app->Unregister();
    if (r != KIVOLIB_STATUS_SUCCESS) {
      const std::string note = "note: the registration could not be ended (" + std::to_string(r) + ")";
      if (work.notes != nullptr) {
        work.notes->push_back(note);
      } else if (!work.settings.quiet) {
        const std::string line = "kivo: " + note + "\n";
        if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
          // A note that cannot be shown changes nothing.
        }
      }
    }
  }
  return reply;
}

}  // namespace kivo::cli
