#include "observability/otlp/src/sampler.hpp"

#include <cmath>

namespace korvan::obs::otlp {

Sampler Sampler::from_ratio(double ratio) {
  if (std::isnan(ratio) || ratio <= 0.0) return Sampler(Kind::AlwaysOff, 0);
  if (ratio >= 1.0) return Sampler(Kind::AlwaysOn, 0);
  // ratio < 1, so the product stays below 2^63 and fits the 64-bit bound.
  return Sampler(Kind::TraceIdRatio,
                 static_cast<std::uint64_t>(ratio * static_cast<double>(1ULL << 63)));
}

bool Sampler::should_sample(const TraceId& trace_id) const {
  switch (kind_) {
    case Kind::AlwaysOn: return true;
    case Kind::AlwaysOff: return false;
    case Kind::TraceIdRatio: break;
  }
  std::uint64_t n = 0;
  for (std::size_t i = 8; i < 16; ++i) n = (n << 8) | trace_id[i];
  return (n >> 1) < bound_;
}

}  // namespace korvan::obs::otlp
