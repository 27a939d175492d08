// Emulator::Start with a device of its own, opened from the options. Kept
// apart from the rest of the emulator so that programs and tests that bring
// their own Device do not need the device core linked in.
#include "emulator.h"

namespace kivo::emulator {

std::unique_ptr<Emulator> Emulator::Start(const EmulatorOptions& options, std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  std::unique_ptr<device::Device> device = device::Device::Open(options.device, error);
  if (device == nullptr) return nullptr;
  return Start(options, std::move(device), error);
}

}  // namespace kivo::emulator
