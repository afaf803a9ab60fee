// Fuzzer: a Collada file's first bytes, cut or hostile, read for what its
// <asset> header declares: nothing, or members of the kinds the record
// gives them (a positive finite number of metres, a name, an axis).
#include <nlohmann/json.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "record/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Json declared = ColladaDeclared(std::string_view(reinterpret_cast<const char*>(data), size));
  if (declared.is_null()) return 0;
  if (!declared.is_object() || declared.size() != 3) std::abort();
  const Json& metres = declared["metres_per_unit"];
  if (!metres.is_null() && !(metres.is_number() && std::isfinite(metres.get<double>()) && metres.get<double>() > 0))
    std::abort();
  const Json& name = declared["unit_name"];
  if (!name.is_null() && !name.is_string()) std::abort();
  const Json& up = declared["up_axis"];
  if (!up.is_null() && up != "+X" && up != "+Y" && up != "+Z") std::abort();
  return 0;
}
