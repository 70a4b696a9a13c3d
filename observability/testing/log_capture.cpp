#include "observability/testing/log_capture.hpp"

#include <mutex>

#include "observability/src/log_internal.hpp"
#include "observability/src/subscriber.hpp"

namespace korvan::obs::testing {

namespace {

std::optional<std::string> find_field(const std::vector<std::pair<std::string, std::string>>& fields,
                                      std::string_view key) {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CapturedSpan::field(std::string_view key) const { return find_field(fields, key); }
std::optional<std::string> CapturedEvent::field(std::string_view key) const { return find_field(fields, key); }

std::string CapturedEvent::span_path() const {
  std::string out;
  for (const auto& s : spans) out += (out.empty() ? "" : "/") + s.name;
  return out;
}

class LogCapture::Recorder final : public Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void event(const EventRecord& record) override {
    CapturedEvent e;
    e.level = record.level;
    e.target = std::string(record.target);
    e.message = std::string(record.message);
    for (const auto& f : record.fields) e.fields.emplace_back(std::string(f.key), f.value);
    for (const SpanData* s = record.span; s; s = s->parent.get()) {
      CapturedSpan span;
      span.name = s->name;
      for (const auto& f : s->snapshot()) span.fields.emplace_back(f.key, f.value);
      e.spans.insert(e.spans.begin(), std::move(span));
    }
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
};

LogCapture::LogCapture() : recorder_(std::make_unique<Recorder>()) {
  previous_ = replace_sink_for_test(recorder_.get());
}

LogCapture::~LogCapture() { replace_sink_for_test(static_cast<Sink*>(previous_)); }

std::vector<CapturedEvent> LogCapture::events() const { return recorder_->events(); }

std::vector<std::string> LogCapture::messages(std::string_view target_prefix) const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (e.message == "close" || e.target.rfind(target_prefix, 0) != 0) continue;
    out.push_back(std::string(level_label(e.level)) + " " + e.message);
  }
  return out;
}

std::vector<std::string> LogCapture::closed_spans(std::string_view target_prefix) const {
  std::vector<std::string> out;
  for (const auto& e : events())
    if (e.message == "close" && e.target.rfind(target_prefix, 0) == 0) out.push_back(e.span_path());
  return out;
}

}  // namespace korvan::obs::testing
