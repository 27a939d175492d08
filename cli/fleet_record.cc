// The records of a fleet run.
#include "fleet_record.h"

#include "utf8.h"

namespace kivo::cli {

void SetFailure(TargetOutcome* o, const Failure& f) {
  o->ok = false;
  o->exit = f.exit == Exit::kOk ? Exit::kInternal : f.exit;
  o->exitClass = f.timeout == "deadline" ? "deadline" : ExitClass(o->exit);
  o->failure = f;
}

namespace {

json::Value Optional(const std::optional<uint32_t>& v) { return v ? json::Value(*v) : json::Value(); }

// Target names and URLs come from the command line and files, and failure
// messages repeat them: bytes that are not UTF-8 become U+FFFD, so that
// every record stays valid JSON.
std::string Utf8(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(text.data() + i, text.size() - i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string RecordLine(const TargetOutcome& o) {
  json::Value r = json::Value::Object();
  r.Set("target", Utf8(o.target)).Set("url", o.url.empty() ? json::Value() : json::Value(Utf8(o.url)));
  r.Set("operation", o.operation).Set("ok", o.ok).Set("exitCode", static_cast<int>(o.exit));
  r.Set("exitClass", o.exitClass.empty() ? ExitClass(o.exit) : o.exitClass.c_str());
  const Failure* f = o.failure ? &*o.failure : nullptr;
  r.Set("code", f ? Optional(f->code) : json::Value(0));
  r.Set("name", f ? json::Value(f->name) : json::Value());
  r.Set("deviceStatus", f && !f->deviceStatus.empty() ? json::Value(f->deviceStatus) : json::Value());
  r.Set("timeout", f && !f->timeout.empty() ? json::Value(f->timeout) : json::Value());
  r.Set("attempts", o.attempts);
  r.Set("retriesCut", o.retriesCut.empty() ? json::Value() : json::Value(o.retriesCut));
  r.Set("elapsedMs", static_cast<unsigned long long>(o.elapsedMs));
  json::Value notes = json::Value::Array();
  for (const std::string& note : o.notes) notes.Push(Utf8(note));
  r.Set("notes", notes);
  if (f == nullptr) {
    r.Set("result", o.result);
  } else {
    json::Value e = json::Value::Object();
    e.Set("message", Utf8(OneLine(f->what())));
    e.Set("networkError", Optional(f->networkError));
    e.Set("httpStatus", Optional(f->httpStatus));
    e.Set("curlCode", Optional(f->curlCode));
    e.Set("tlsVerificationFailed", f->tlsVerificationFailed);
    r.Set("error", e);
  }
  return r.Dump();
}

void FleetTally::Add(const TargetOutcome& o) {
  ++targets_;
  if (o.ok) ++succeeded_;
  ++byClass_[o.exitClass.empty() ? ExitClass(o.exit) : o.exitClass];
}

Exit FleetTally::RunExit() const {
  if (succeeded_ == targets_) return Exit::kOk;
  return succeeded_ == 0 ? Exit::kNoneSucceeded : Exit::kSomeFailed;
}

std::string FleetTally::SummaryLine(uint64_t elapsedMs) const {
  json::Value classes = json::Value::Object();
  for (const auto& [name, count] : byClass_) classes.Set(name, count);
  json::Value s = json::Value::Object();
  s.Set("targets", targets_).Set("succeeded", succeeded_).Set("failed", targets_ - succeeded_);
  s.Set("elapsedMs", static_cast<unsigned long long>(elapsedMs)).Set("exitCode", static_cast<int>(RunExit()));
  s.Set("byExitClass", classes);
  json::Value top = json::Value::Object();
  top.Set("summary", s);
  return top.Dump();
}

std::string FleetTally::SummaryText() const {
  std::string text = std::to_string(succeeded_) + " of " + std::to_string(targets_) + " devices succeeded";
  std::string failures;
  for (const auto& [name, count] : byClass_) {
    if (name == "ok") continue;
    failures += (failures.empty() ? "" : ", ") + name + " " + std::to_string(count);
  }
  if (!failures.empty()) text += "; failed: " + failures;
  return text;
}

}  // namespace kivo::cli
