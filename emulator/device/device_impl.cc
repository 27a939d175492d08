// The device: one request in, one response out. Every request passes the
// same steps: classify and check its frame; authenticate it (registration
// derives its own keys, the other authenticated commands are matched to a
// live registration by digest) and check its sequence number; take the
// device-level fault meant for it; carry the command out as one transaction;
// sign and frame the answer; log it. Every refusal is a device status in a
// well-formed response of the command's layout.
#include <cstring>

#include "device/device.h"
#include "device/device_info.h"
#include "device/handlers.h"
#include "device/message_writer.h"
#include "device/registration.h"
#include "device/registrations.h"
#include "device/request_frame.h"
#include "device/state_pool.h"
#include "device/statuses.h"
#include "platform/buffer.h"
#include "protocol/command_table.h"
#include "protocol/digest.h"
#include "protocol/framing.h"

namespace kivo::device {

namespace {

const char* RoadName(Road road) {
  switch (road) {
    case Road::kHttp: return "http";
    case Road::kHttps: return "https";
    case Road::kLocalPrimary: return "local-primary";
    case Road::kLocalFallback: return "local-fallback";
  }
  return "";
}

// Whether a device fault can show in the response of this command: only
// responses with a digest can carry a broken one, only those with a sequence
// number a wrong one, only block reads a short read.
bool FaultApplies(const Fault& fault, uint32_t commandIndex, Layout layout) {
  switch (fault.kind) {
    case FaultKind::kBrokenDigest:
      return layout == Layout::kAuthenticatedStorage;
    case FaultKind::kWrongSequence:
      return layout != Layout::kDeviceInfo;
    case FaultKind::kShortRead:
      return commandIndex == protocol::command::kReadBlock;
    default:
      return true;
  }
}

// The status a response carries, for the log.
uint32_t StatusOf(const std::vector<uint8_t>& response, Layout layout) {
  uint32_t value = 0;
  base::ByteView(response.data(), response.size()).U32At(layout == Layout::kDeviceInfo ? 12 : 20, &value);
  return value;
}

class DeviceImpl final : public Device {
 public:
  DeviceImpl(const DeviceConfig& config, std::unique_ptr<StatePool> state)
      : config_(config),
        log_(config.requestLogEntries),
        state_(std::move(state)),
        registrations_(config.maxRegistrationsPerApplication) {}

  std::vector<uint8_t> Handle(const uint8_t* request, size_t length, const RoadInfo& road) override;
  void Reset() override;
  const DeviceConfig& Config() const override { return config_; }
  RequestLog& Log() override { return log_; }
  FaultPlan& Faults() override { return faults_; }

 private:
  std::vector<uint8_t> Process(base::ByteView request, RequestLogEntry& entry);
  std::vector<uint8_t> DeviceInformation(const RequestFrame& frame);
  std::vector<uint8_t> Unauthenticated(const RequestFrame& frame);
  std::vector<uint8_t> Register(base::ByteView request, const RequestFrame& frame, RequestLogEntry& entry);
  std::vector<uint8_t> Authenticated(base::ByteView request, const RequestFrame& frame, RequestLogEntry& entry);

  std::optional<Fault> TakeFault(const RequestFrame& frame);
  StorageFrame StorageFrameFor(const RequestFrame& frame) const;
  // Runs body(store) as one transaction on a connection of the pool:
  // committed when it succeeds, rolled back when it refuses or the store
  // fails (then kDeviceFailure). readOnly: body only reads.
  template <typename Body>
  CommandResult InTransaction(RequestLogEntry& entry, bool readOnly, Body body);

  const DeviceConfig config_;
  RequestLog log_;
  FaultPlan faults_;

  // Both thread-safe: requests of different clients meet only where their
  // transactions or their application's registrations do.
  std::unique_ptr<StatePool> state_;
  RegistrationTable registrations_;
};

std::vector<uint8_t> DeviceImpl::Handle(const uint8_t* request, size_t length, const RoadInfo& road) {
  try {
    RequestLogEntry entry;
    entry.road = RoadName(road.road);
    entry.path = road.endpointPath;
    entry.connectionId = road.connectionId;
    entry.authScheme = road.authScheme;
    entry.requestSize = static_cast<uint32_t>(length > 0xFFFFFFFFu ? 0xFFFFFFFFu : length);
    std::vector<uint8_t> response = Process(base::ByteView(request, length), entry);
    entry.responseSize = static_cast<uint32_t>(response.size());
    road.logEntry = log_.Append(entry);
    return response;
  } catch (...) {
    // Out of memory at the worst moment: a fixed storage frame saying so, if
    // even that can be had.
    try {
      StorageFrame frame;
      frame.responseCode = protocol::kResponseBit;
      return FrameStorageResponse(frame, status::kDeviceFailure, ResponseBody(), nullptr);
    } catch (...) {
      return std::vector<uint8_t>();
    }
  }
}

void DeviceImpl::Reset() {
  registrations_.Clear();
  try {
    StatePool::Lease lease = state_->Acquire(false);
    StateStore& store = lease.store();
    try {
      store.Begin();
      store.Clear();
      store.Commit();
    } catch (...) {
      store.Rollback();
    }
  } catch (...) {
    // No connection to be had: the state stays as it was.
  }
}

std::vector<uint8_t> DeviceImpl::Process(base::ByteView request, RequestLogEntry& entry) {
  const RequestFrame frame = ClassifyRequest(request);
  entry.commandIndex = frame.commandIndex;
  entry.commandCode = frame.requestCode;
  std::vector<uint8_t> response;
  if (frame.layout == Layout::kDeviceInfo) {
    response = DeviceInformation(frame);
  } else if (frame.status != status::kSuccess) {
    response = FrameStorageResponse(StorageFrameFor(frame), frame.status, ResponseBody(), nullptr);
  } else if (frame.layout == Layout::kStorage) {
    response = Unauthenticated(frame);
  } else {
    entry.params["sequence"] = frame.sequence;
    response = frame.commandIndex == protocol::command::kRegisterApplication ? Register(request, frame, entry)
                                                                             : Authenticated(request, frame, entry);
  }
  entry.status = StatusOf(response, frame.layout);
  return response;
}

std::optional<Fault> DeviceImpl::TakeFault(const RequestFrame& frame) {
  std::optional<Fault> fault = faults_.TakeDeviceFaultIf(
      frame.commandIndex, [&frame](const Fault& f) { return FaultApplies(f, frame.commandIndex, frame.layout); });
  return fault;
}

StorageFrame DeviceImpl::StorageFrameFor(const RequestFrame& frame) const {
  StorageFrame f;
  f.responseCode = frame.responseCode;
  f.versionMajor = config_.apiMajor;
  f.versionMinor = config_.apiMinor;
  f.sequence = frame.sequence;
  f.digest = frame.layout == Layout::kAuthenticatedStorage;
  return f;
}

template <typename Body>
CommandResult DeviceImpl::InTransaction(RequestLogEntry& entry, bool readOnly, Body body) {
  try {
    StatePool::Lease lease = state_->Acquire(readOnly);
    StateStore& store = lease.store();
    try {
      store.Begin(readOnly);
      CommandResult result = body(store);
      if (result.status == status::kSuccess) {
        store.Commit();
      } else {
        store.Rollback();
      }
      return result;
    } catch (...) {
      store.Rollback();
      throw;
    }
  } catch (const StoreError& e) {
    entry.detail = e.what();
  } catch (...) {
  }
  return Refuse(status::kDeviceFailure);
}

std::vector<uint8_t> DeviceImpl::DeviceInformation(const RequestFrame& frame) {
  if (frame.status != status::kSuccess) {
    return FrameDeviceInfoReply(frame.responseCode, frame.status, ResponseBody(), nullptr);
  }
  std::optional<Fault> fault = TakeFault(frame);
  const Fault* f = fault ? &*fault : nullptr;
  const uint32_t s = f != nullptr && f->kind == FaultKind::kStatus ? f->value : status::kSuccess;
  ResponseBody body =
      frame.commandIndex == kCodeVersionsIndex ? CodeVersionsBody(config_) : MaxMessageSizeBody(config_);
  return FrameDeviceInfoReply(frame.responseCode, s, body, f);
}

std::vector<uint8_t> DeviceImpl::Unauthenticated(const RequestFrame& frame) {
  std::optional<Fault> fault = TakeFault(frame);
  const Fault* f = fault ? &*fault : nullptr;
  const uint32_t s = f != nullptr && f->kind == FaultKind::kStatus ? f->value : status::kSuccess;
  ResponseBody body;
  if (frame.commandIndex == protocol::command::kGetTimeoutValues) body = TimeoutValuesBody(config_);
  return FrameStorageResponse(StorageFrameFor(frame), s, body, f);
}

std::vector<uint8_t> DeviceImpl::Register(base::ByteView request, const RequestFrame& frame,
                                          RequestLogEntry& entry) {
  RegistrationRequest registration(request);
  StorageFrame out = StorageFrameFor(frame);
  out.responseKey = registration.responseKey();
  if (registration.status() != status::kSuccess) {
    return FrameStorageResponse(out, registration.status(), ResponseBody(), nullptr);
  }
  std::optional<Fault> fault = TakeFault(frame);
  const Fault* f = fault ? &*fault : nullptr;
  if (f != nullptr && f->kind == FaultKind::kStatus) return FrameStorageResponse(out, f->value, ResponseBody(), f);

  uint32_t application = 0;
  uint64_t serial = 0;
  CommandResult result = InTransaction(entry, false, [&](StateStore& store) {
    application = RegisterApplication(store, registration);
    return IssueSessionKeys(registrations_, config_, registration, application, frame.sequence, &serial);
  });
  if (result.status == status::kSuccess) {
    entry.params["application"] = application;
  } else if (serial != 0) {
    registrations_.Remove(application, serial);  // the commit failed: the keys name nothing stored
  }
  return FrameStorageResponse(out, result.status, result.body, f);
}

std::vector<uint8_t> DeviceImpl::Authenticated(base::ByteView request, const RequestFrame& frame,
                                               RequestLogEntry& entry) {
  StorageFrame out = StorageFrameFor(frame);
  uint32_t application = 0;
  request.U32At(protocol::kRequestPrefixSize, &application);
  entry.params["application"] = application;

  Verification verified = registrations_.Verify(application, request.data(), request.size(), frame.sequence);
  if (verified.outcome == Verification::kUnknown) {
    // No key to sign with: the digest stays zero, and the client sees an
    // answer it cannot authenticate.
    return FrameStorageResponse(out, status::kAuthenticationRefused, ResponseBody(), nullptr);
  }
  out.responseKey = verified.responseKey;

  CommandResult result;
  std::optional<Fault> fault;
  if (verified.outcome == Verification::kReplayed) {
    result = Refuse(status::kSequenceReplayed);
  } else {
    fault = TakeFault(frame);
    if (fault && fault->kind == FaultKind::kStatus) {
      result = Refuse(fault->value);
    } else {
      const size_t paramsStart = protocol::kRequestPrefixSize + 4;
      base::ByteView params;
      request.Sub(paramsStart, request.size() - paramsStart - protocol::kMacSize, &params);
      CommandHandler handler = HandlerFor(frame.commandIndex);
      const bool readOnly = OnlyReads(frame.commandIndex);
      bool revoked = false;
      result = handler == nullptr ? Refuse(status::kUnknownCommand)
                                  : InTransaction(entry, readOnly, [&](StateStore& store) {
                                      // Writers take turns: one whose registration a removal of
                                      // its application ended since it was verified comes after
                                      // that removal, as if it had arrived after it.
                                      if (!readOnly && !registrations_.IsLive(application, verified.serial)) {
                                        revoked = true;
                                        return Refuse(status::kAuthenticationRefused);
                                      }
                                      CommandContext ctx{store, config_, application, params, entry,
                                                         fault ? &*fault : nullptr};
                                      CommandResult r = handler(ctx);
                                      // Still in the writer's turn, so that no request of the
                                      // application runs between the removal and this.
                                      if (r.status == status::kSuccess && r.effect == SessionEffect::kRemoveApplication)
                                        registrations_.RemoveApplication(application);
                                      return r;
                                    });
      if (revoked) out.responseKey = nullptr;
      if (result.status == status::kSuccess && result.effect == SessionEffect::kEndRegistration)
        registrations_.Remove(application, verified.serial);
    }
  }
  std::vector<uint8_t> response = FrameStorageResponse(out, result.status, result.body, fault ? &*fault : nullptr);
  platform::SecureZero(verified.responseKey, sizeof verified.responseKey);
  return response;
}

}  // namespace

std::unique_ptr<Device> Device::Open(const DeviceConfig& config, std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  try {
    std::string problem = CheckCodeVersions(config);
    if (!problem.empty()) {
      *error = "device configuration: " + problem;
      return nullptr;
    }
    if (config.maxRegistrationsPerApplication == 0) {
      *error = "device configuration: an application needs room for at least one registration";
      return nullptr;
    }
    std::unique_ptr<StatePool> state = StatePool::Open(config.stateFile, error);
    if (!state) return nullptr;
    return std::make_unique<DeviceImpl>(config, std::move(state));
  } catch (const std::exception& e) {
    *error = std::string("cannot open the device: ") + e.what();
  } catch (...) {
    *error = "cannot open the device";
  }
  return nullptr;
}

}  // namespace kivo::device
