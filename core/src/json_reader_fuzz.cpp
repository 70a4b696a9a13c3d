// libFuzzer target: any byte string must either read or fail with a placed
// error; never crash, hang or read out of bounds. Exercises the generic parse,
// a record with every field kind, and a tagged union read from its buffer.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/src/json_reader.hpp"

namespace {

using korvan::core::JsonEnum;
using korvan::core::JsonRecord;
using korvan::core::JsonTaggedUnion;
using korvan::core::JsonUnknownKeys;
using korvan::core::JsonValue;

enum class Mode { A, B };
struct Body {
  uint16_t port = 0;
  Mode mode = Mode::A;
};
struct Empty {};
using Union = std::variant<Body, Empty>;
struct Record {
  std::string name;
  std::optional<uint32_t> count;
  std::vector<double> values;
  std::map<std::string, JsonValue> with;
  Union check = Empty{};
};

const JsonEnum<Mode> kMode{{"a", Mode::A}, {"b", Mode::B}};
const JsonRecord<Body> kBody{"struct variant U::Body",
                             {korvan::core::json_required("port", &Body::port),
                              korvan::core::json_default("mode", &Body::mode, Mode::A, kMode.reader())}};
const JsonTaggedUnion<Union> kUnion{"U",
                                    "type",
                                    {JsonTaggedUnion<Union>::body("body", kBody, [](Body b) { return b; }),
                                     JsonTaggedUnion<Union>::unit("empty", [] { return Empty{}; })}};
const JsonRecord<Record> kRecord{
    "struct Record",
    {korvan::core::json_required("name", &Record::name), korvan::core::json_optional_field("count", &Record::count),
     korvan::core::json_default("values", &Record::values, std::vector<double>{}),
     korvan::core::json_default("with", &Record::with, std::map<std::string, JsonValue>{}),
     korvan::core::json_default("check", &Record::check, Union(Empty{}), kUnion.reader())},
    JsonUnknownKeys::Skip};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = korvan::core::json_parse(text); v) {
    // What was read writes back to text that reads to the same value.
    auto again = korvan::core::json_parse(v->dump());
    if (!again || !(*again == *v)) __builtin_trap();
  } else if (!v.error().has_position()) {
    __builtin_trap();
  }
  auto r = korvan::core::json_read_text(text, kRecord.reader());
  if (!r && !r.error().has_position()) __builtin_trap();
  return 0;
}
