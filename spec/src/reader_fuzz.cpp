// libFuzzer target: any byte string through the whole spec reader. Built only
// with -DKORVAN_FUZZ=ON and clang:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKORVAN_FUZZ=ON
//   ninja -C build-fuzz reader_fuzz && build-fuzz/spec/reader_fuzz -max_len=4096
// The reader must return a spec or an error for every input: no crash, no
// unbounded recursion or memory (depth and alias limits), no hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "spec/src/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = korvan::spec::read_and_validate_spec(text);
  if (auto* e = std::get_if<korvan::spec::SpecError>(&result)) (void)e->to_error();
  return 0;
}
