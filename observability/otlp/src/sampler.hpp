#pragma once
// The sampler of the tracer provider, chosen once from the configured ratio:
//   ratio >= 1      every trace sampled;
//   ratio <= 0      none (NaN counts as none);
//   in between      by trace id: the trace id's last eight bytes, read as a
//                   big-endian number and shifted right by one, are compared
//                   with ratio * 2^63. The decision depends on the trace id
//                   alone, so every span of a trace gets the same answer,
//                   whichever process or thread makes it.

#include "observability/otlp/src/span_data.hpp"

namespace korvan::obs::otlp {

class Sampler {
 public:
  enum class Kind { AlwaysOn, AlwaysOff, TraceIdRatio };

  static Sampler from_ratio(double ratio);

  bool should_sample(const TraceId& trace_id) const;
  Kind kind() const { return kind_; }

 private:
  Sampler(Kind kind, std::uint64_t bound) : kind_(kind), bound_(bound) {}
  Kind kind_;
  std::uint64_t bound_;  // TraceIdRatio: sampled when the id's number is below
};

}  // namespace korvan::obs::otlp
