#pragma once
// Shortest text forms of 64-bit floats, shared by the JSON reader's messages and
// the spec writers: the fewest digits that read back to the same value.

#include <string>

namespace korvan::core {

// The shortest round-trip form laid out the way the written forms expect:
// positional with a fraction for magnitudes from 1e-5 up to below 1e16
// ("2.0", "0.5", "0.0001"), otherwise with an exponent ("1e16", "1.5e20",
// "1e-7"). Zero is "0.0" or "-0.0"; non-finite values give "NaN", "inf", "-inf".
std::string format_float_shortest(double value);

}  // namespace korvan::core
