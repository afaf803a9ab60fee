// What a scene says of where it comes from: its format and version, the
// tool that wrote it, its copyright, and its units and axes where the
// format declares them; and whether its size is plausible in those units.
#include <nlohmann/json.hpp>
#include <assimp/commonMetaData.h>
#include <assimp/scene.h>

#include <cmath>
#include <cstdio>
#include <optional>

#include "record/record.h"

namespace {

std::optional<std::string> MetaText(const aiScene& scene, const char* key) {
  aiString value;
  if (scene.mMetaData == nullptr || !scene.mMetaData->Get(key, value)) return std::nullopt;
  return std::string(value.C_Str());
}

std::optional<int> MetaInt(const aiScene& scene, const char* key) {
  int32_t value = 0;
  if (scene.mMetaData == nullptr || !scene.mMetaData->Get(key, value)) return std::nullopt;
  return value;
}

std::optional<double> MetaNumber(const aiScene& scene, const char* key) {
  if (scene.mMetaData == nullptr) return std::nullopt;
  double number = 0;
  if (scene.mMetaData->Get(key, number)) return number;
  float single = 0;
  if (scene.mMetaData->Get(key, single)) return static_cast<double>(single);
  return std::nullopt;
}

Json TextOrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// An axis as FBX numbers it (0 x, 1 y, 2 z) with its sign: "+Z", "-Y".
Json FbxAxis(const aiScene& scene, const char* axisKey, const char* signKey) {
  const std::optional<int> axis = MetaInt(scene, axisKey), sign = MetaInt(scene, signKey);
  if (!axis || *axis < 0 || *axis > 2) return nullptr;
  return std::string(sign && *sign < 0 ? "-" : "+") + "XYZ"[*axis];
}

// What an FBX file's global settings declare, as the library keeps them:
// UnitScaleFactor (centimetres a unit) and the up axis; FBX names no unit.
Json FbxDeclared(const aiScene& scene) {
  const std::optional<double> scale = MetaNumber(scene, "UnitScaleFactor");
  return {{"metres_per_unit", scale && std::isfinite(*scale) && *scale > 0 ? JsonFloat(static_cast<float>(*scale / 100.0)) : Json(nullptr)},
          {"unit_name", nullptr},
          {"up_axis", FbxAxis(scene, "UpAxis", "UpAxisSign")}};
}

}  // namespace

Json SourceSection(const aiScene& scene, const RecordInput& input) {
  const std::optional<std::string> format = MetaText(scene, AI_METADATA_SOURCE_FORMAT);
  Json units = nullptr, up = nullptr, front = nullptr;
  const std::string reader = format.value_or("");
  if (reader.rfind("glTF", 0) == 0) {
    // The format's own definition: metres, +Y up, +Z forward.
    units = {{"metres_per_unit", 1.0}, {"declared_by", "the format"}};
    up = "+Y";
    front = "+Z";
  } else if (reader.rfind("Collada", 0) == 0) {
    // The reader applies the file's <unit> and <up_axis> to the root node.
    units = {{"metres_per_unit", 1.0}, {"declared_by", "the import, which applied the file's unit"}};
    up = "+Y";
  } else if (const std::optional<double> scale = MetaNumber(scene, "UnitScaleFactor"); scale && *scale > 0) {
    // FBX: centimetres a unit.
    units = {{"metres_per_unit", JsonFloat(static_cast<float>(*scale / 100.0))}, {"declared_by", "UnitScaleFactor"}};
    up = FbxAxis(scene, "UpAxis", "UpAxisSign");
    front = FbxAxis(scene, "FrontAxis", "FrontAxisSign");
  }
  Json source = {{"format", TextOrNull(format)},
                 {"format_version", TextOrNull(MetaText(scene, AI_METADATA_SOURCE_FORMAT_VERSION))},
                 {"generator", TextOrNull(MetaText(scene, AI_METADATA_SOURCE_GENERATOR))},
                 {"copyright", TextOrNull(MetaText(scene, AI_METADATA_SOURCE_COPYRIGHT))},
                 {"units", units},
                 {"up_axis", up},
                 {"front_axis", front}};
  // What the file itself says, beside what the scene is in: the Collada
  // reader turns and scales the root node to metres and +Y up and keeps
  // neither; the FBX reader keeps both and applies neither.
  if (reader.rfind("Collada", 0) == 0) {
    source["declared"] = ColladaDeclared(ModelHead(input));
    if (source["declared"].is_object()) source["declared"]["applied"] = true;
  } else if (reader.rfind("Autodesk FBX", 0) == 0) {
    source["declared"] = FbxDeclared(scene);
    source["declared"]["applied"] = false;
  }
  return source;
}

void CheckSize(const Json& source, const Json& box, Json& scene, Json& warnings) {
  const Json& units = Member(source, "units");
  const Json& perUnit = Member(units, "metres_per_unit");
  if (!perUnit.is_number() || !box.is_object()) return;
  Json size = Json::array();
  double largest = 0;
  for (size_t axis = 0; axis < 3; ++axis) {
    const Json &low = box["min"][axis], &high = box["max"][axis];
    if (!low.is_number() || !high.is_number()) return;
    const double metres = (high.get<double>() - low.get<double>()) * perUnit.get<double>();
    size.push_back(JsonFloat(static_cast<float>(metres)));
    largest = std::max(largest, metres);
  }
  scene["size_metres"] = std::move(size);
  // A point or a flat scene of no extent says nothing of its units.
  if (largest == 0 || (largest <= kLargestPlausibleMetres && largest >= kSmallestPlausibleMetres)) return;
  char text[160];
  std::snprintf(text, sizeof text, "the scene is %.6g m across in its declared units (%.6g m a unit): are they right?",
                largest, perUnit.get<double>());
  warnings.push_back(Warning("SIZE_IMPLAUSIBLE", "warning", text));
}
