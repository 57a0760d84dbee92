/*
 * Keeps a proxy's recent traffic in a fixed ring of slots that overwrites the oldest entry. Each
 * typed Log method wraps its record in a LogEntry tagged with its kind and passes it to Log, which
 * claims a slot from head_, stores the entry under the write lock and then raises count_. Query
 * scans the filled slots under the read lock and lets LogFilter::Matches pick entries, while Stats
 * works from count_ alone. Both counters keep rising past the capacity until Clear resets them.
 */
#include "internal/proxy/traffic_log.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace zelk::proxy {

namespace {

// Works for a pointer to any record with a Timestamp; a null pointer gives the clock's epoch
// instead of being dereferenced.
template <typename P>
Time stampOf(const P& record) {
  return record ? record->Timestamp : Time{};
}

// An entry of the kind with its one record set.
template <auto Member, typename T>
LogEntry entryOf(std::string_view type, T record) {
  LogEntry entry;
  entry.Type = type;
  // Member picks which pointer of the entry is set, and the compiler rejects a record of another
  // type. It can't check that the type string names the same kind, so callers must pair the two
  // correctly.
  entry.*Member = std::make_shared<const T>(std::move(record));
  return entry;
}

// Exact, case-sensitive comparison: a filter for "get" does not match "GET". An empty list
// contains nothing, so callers test for emptiness first.
template <typename T>
bool contains(const std::vector<T>& items, const T& value) {
  return std::find(items.begin(), items.end(), value) != items.end();
}

}  // namespace

// Goes by Type, not by which pointer is set. A new kind needs its own line here, or its entries
// count as being from the epoch and drop out of queries with a recent Since.
Time LogEntry::When() const {
  if (Type == kLogTypeHTTP) return stampOf(HTTP);
  if (Type == kLogTypeError) return stampOf(Error);
  if (Type == kLogTypePerformance) return stampOf(Performance);
  if (Type == kLogTypeCustom) return stampOf(Custom);
  if (Type == kLogTypeScreenshot) return stampOf(Screenshot);
  if (Type == kLogTypeExecution) return stampOf(Execution);
  if (Type == kLogTypeResponse) return stampOf(Response);
  if (Type == kLogTypeInteraction) return stampOf(Interaction);
  if (Type == kLogTypeMutation) return stampOf(Mutation);
  if (Type == kLogTypePanelMessage) return stampOf(PanelMessage);
  if (Type == kLogTypeSketch) return stampOf(Sketch);
  if (Type == kLogTypeScreenshotCapture) return stampOf(ScreenshotCapture);
  if (Type == kLogTypeElementCapture) return stampOf(ElementCapture);
  if (Type == kLogTypeSketchCapture) return stampOf(SketchCapture);
  return Time{};
}

bool LogFilter::Matches(const LogEntry& entry) const {
  if (!Types.empty() && !contains(Types, entry.Type)) return false;
  Time when = entry.When();
  // Both bounds are inclusive: an entry stamped exactly at Since or Until still matches.
  if (Since && when < *Since) return false;
  if (Until && when > *Until) return false;
  if (entry.Type == kLogTypeHTTP && entry.HTTP) {
    const auto& http = *entry.HTTP;
    if (!Methods.empty() && !contains(Methods, http.Method)) return false;
    if (!URLPattern.empty() && http.URL.find(URLPattern) == std::string::npos) return false;
    if (!StatusCodes.empty() && !contains(StatusCodes, http.StatusCode)) return false;
  }
  if (entry.Type == kLogTypeInteraction && entry.Interaction) {
    if (!InteractionTypes.empty() && !contains(InteractionTypes, entry.Interaction->EventType)) return false;
  }
  if (entry.Type == kLogTypeMutation && entry.Mutation) {
    if (!MutationTypes.empty() && !contains(MutationTypes, entry.Mutation->MutationType)) return false;
  }
  return true;
}

// The size rule is repeated because entries_ is declared, and so initialised, before maxSize_ and
// can't read it.
TrafficLogger::TrafficLogger(int maxSize)
    : entries_(static_cast<size_t>(maxSize > 0 ? maxSize : kDefaultLogSize)),
      maxSize_(maxSize > 0 ? maxSize : kDefaultLogSize) {}

std::unique_ptr<TrafficLogger> NewTrafficLogger(int maxSize) { return std::make_unique<TrafficLogger>(maxSize); }

void TrafficLogger::Log(LogEntry entry) {
  // fetch_add returns the old value, so with 3 slots the first four entries go to slots 0, 1, 2
  // and 0 again.
  auto slot = static_cast<size_t>(head_.fetch_add(1) % maxSize_);
  {
    std::unique_lock lock(mu_);
    std::swap(entries_[slot], entry);
  }
  // Raised only after the slot holds the entry, so a query never reads past
  // the written slots. The replaced entry is released outside the lock.
  count_.fetch_add(1);
}

void TrafficLogger::LogHTTP(HTTPLogEntry entry) { Log(entryOf<&LogEntry::HTTP>(kLogTypeHTTP, std::move(entry))); }
void TrafficLogger::LogError(FrontendError entry) { Log(entryOf<&LogEntry::Error>(kLogTypeError, std::move(entry))); }
void TrafficLogger::LogPerformance(PerformanceMetric entry) {
  Log(entryOf<&LogEntry::Performance>(kLogTypePerformance, std::move(entry)));
}
void TrafficLogger::LogCustom(CustomLog entry) { Log(entryOf<&LogEntry::Custom>(kLogTypeCustom, std::move(entry))); }
void TrafficLogger::LogScreenshot(proxy::Screenshot entry) {
  Log(entryOf<&LogEntry::Screenshot>(kLogTypeScreenshot, std::move(entry)));
}
void TrafficLogger::LogExecution(ExecutionResult entry) {
  Log(entryOf<&LogEntry::Execution>(kLogTypeExecution, std::move(entry)));
}
void TrafficLogger::LogResponse(ExecutionResponse entry) {
  Log(entryOf<&LogEntry::Response>(kLogTypeResponse, std::move(entry)));
}
void TrafficLogger::LogInteraction(InteractionEvent entry) {
  Log(entryOf<&LogEntry::Interaction>(kLogTypeInteraction, std::move(entry)));
}
void TrafficLogger::LogMutation(MutationEvent entry) {
  Log(entryOf<&LogEntry::Mutation>(kLogTypeMutation, std::move(entry)));
}
void TrafficLogger::LogPanelMessage(proxy::PanelMessage entry) {
  Log(entryOf<&LogEntry::PanelMessage>(kLogTypePanelMessage, std::move(entry)));
}
void TrafficLogger::LogSketch(SketchEntry entry) { Log(entryOf<&LogEntry::Sketch>(kLogTypeSketch, std::move(entry))); }
void TrafficLogger::LogScreenshotCapture(proxy::ScreenshotCapture entry) {
  Log(entryOf<&LogEntry::ScreenshotCapture>(kLogTypeScreenshotCapture, std::move(entry)));
}
void TrafficLogger::LogElementCapture(proxy::ElementCapture entry) {
  Log(entryOf<&LogEntry::ElementCapture>(kLogTypeElementCapture, std::move(entry)));
}
void TrafficLogger::LogSketchCapture(proxy::SketchCapture entry) {
  Log(entryOf<&LogEntry::SketchCapture>(kLogTypeSketchCapture, std::move(entry)));
}

std::vector<LogEntry> TrafficLogger::Query(const LogFilter& filter) const {
  std::vector<LogEntry> out;
  std::shared_lock lock(mu_);
  // count_ may exceed the capacity, so it is capped here. With 3 slots and entries a to e logged,
  // the slots hold d, e, c and are returned in that order.
  int64_t n = std::min<int64_t>(count_.load(), maxSize_);
  for (int64_t i = 0; i < n; ++i) {
    const LogEntry& entry = entries_[static_cast<size_t>(i)];
    // A slot claimed by a writer that has not stored it yet (or one emptied
    // by a Clear racing with that writer) holds no entry.
    if (entry.Type.empty()) continue;
    if (filter.Matches(entry)) out.push_back(entry);
  }
  return out;
}

void TrafficLogger::Clear() {
  // Allocated before the lock and destroyed after it is released, so writers and queries wait only
  // for the swap. The size must stay maxSize_, since Log indexes slots modulo that.
  std::vector<LogEntry> old(static_cast<size_t>(maxSize_));
  {
    std::unique_lock lock(mu_);
    head_.store(0);
    count_.store(0);
    entries_.swap(old);
  }
}

LoggerStats TrafficLogger::Stats() const {
  // Read once so the figures agree with each other even while writers run: 1003 entries in 1000
  // slots give 1000 available and 3 dropped.
  int64_t count = count_.load();
  int64_t max = maxSize_;
  return LoggerStats{
      .TotalEntries = count,
      .AvailableEntries = std::min(count, max),
      .MaxSize = max,
      .Dropped = count > max ? count - max : 0,
  };
}

}  // namespace zelk::proxy
