// The page's geometry: a row's figures of its scene's topology (made of
// the record as values or of its document, the same bytes either way),
// and the Geometry section counted from the rows.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <simdjson.h>

#include "page/document.h"
#include "page/rows.h"

namespace {

using Node = simdjson::dom::element;
using NodeType = simdjson::dom::element_type;

constexpr size_t kFigures = std::size(kGeometryFigures);
constexpr size_t kArea = GeometryIndex("area"), kVolume = GeometryIndex("volume"),
                 kComponents = GeometryIndex("components");
static_assert(kComponents + 1 == kFigures, "the components come last, after the scene's own figures");

// The figures of one scene, however they were read: NaN where the record
// gives no number.
struct Figures {
  double value[kFigures];
};

// As the page rounds its numbers: to four significant digits, a whole
// number written as an integer.
Json Rounded(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value);
  const double number = std::strtod(text, nullptr);
  if (std::fabs(number) < 1e15 && number == std::floor(number)) return static_cast<long long>(number);
  return number;
}

Json FiguresJson(const Figures& figures) {
  Json detail = Json::array();
  for (size_t i = 0; i < kFigures; ++i) {
    const double v = figures.value[i];
    if (!std::isfinite(v))
      detail.push_back(nullptr);
    else if (i == kArea || i == kVolume)
      detail.push_back(Rounded(v));
    else if (std::fabs(v) < 9e15 && v == std::floor(v))
      detail.push_back(static_cast<long long>(v));  // a count, exactly
    else
      detail.push_back(v);
  }
  return detail;
}

bool NodeMember(const Node& object, const char* key, Node& out) {
  return object.type() == NodeType::OBJECT && simdjson::dom::object(object).at_key(key).get(out) == simdjson::SUCCESS;
}

// Each mesh's components after welding, added up; NaN when no mesh says.
double ComponentsOf(const Json& meshes) {
  double sum = NAN;
  if (!meshes.is_array()) return sum;
  for (const Json& mesh : meshes) {
    const Json& components = Member(Member(Member(mesh, "topology"), "welded"), "components");
    if (components.is_number()) sum = (std::isnan(sum) ? 0 : sum) + components.get<double>();
  }
  return sum;
}

double ComponentsOf(const Node& meshes) {
  double sum = NAN;
  if (meshes.type() != NodeType::ARRAY) return sum;
  for (const Node mesh : simdjson::dom::array(meshes)) {
    Node topology, welded, components;
    if (!NodeMember(mesh, "topology", topology) || !NodeMember(topology, "welded", welded) ||
        !NodeMember(welded, "components", components))
      continue;
    const double value = DoubleOf(components);
    if (!std::isnan(value)) sum = (std::isnan(sum) ? 0 : sum) + value;
  }
  return sum;
}

}  // namespace

Json GeometryDetail(const Json& record) {
  const Json& topology = Member(Member(record, "scene"), "topology");
  if (!topology.is_object()) return nullptr;
  Figures figures;
  for (size_t i = 0; i < kComponents; ++i) {
    const Json& value = Member(topology, kGeometryFigures[i]);
    figures.value[i] = value.is_number() ? value.get<double>() : NAN;
  }
  figures.value[kComponents] = ComponentsOf(Member(record, "meshes"));
  return FiguresJson(figures);
}

void GeometryText(const Node* scene, const Node* meshes, std::string& out) {
  Node topology;
  if (scene == nullptr || !NodeMember(*scene, "topology", topology) || topology.type() != NodeType::OBJECT) return;
  Figures figures;
  for (size_t i = 0; i < kComponents; ++i) {
    Node value;
    figures.value[i] = NodeMember(topology, kGeometryFigures[i], value) ? DoubleOf(value) : NAN;
  }
  figures.value[kComponents] = meshes != nullptr ? ComponentsOf(*meshes) : NAN;
  out += FiguresJson(figures).dump();
}

namespace {

// A figure of the detail (NaN: none).
double FigureOf(const Node& figures, size_t at) {
  if (figures.type() != NodeType::ARRAY) return NAN;
  Node value;
  return simdjson::dom::array(figures).at(at).get(value) == simdjson::SUCCESS ? DoubleOf(value) : NAN;
}

// The detail as values, to be given again in the section's list.
Json DetailJson(const Node& figures) {
  Json detail = Json::array();
  for (const Node item : simdjson::dom::array(figures)) {
    switch (item.type()) {
      case NodeType::INT64: detail.push_back(int64_t(item)); break;
      case NodeType::UINT64: detail.push_back(uint64_t(item)); break;
      case NodeType::DOUBLE: detail.push_back(double(item)); break;
      default: detail.push_back(nullptr);
    }
  }
  return detail;
}

// Keeps the kGeometryWorst files of the most edges, the earlier file first
// among equals (its path and figures made only for a file that is kept).
void RankWorst(std::vector<PageGeometry::Worst>& worst, double edges, unsigned long long order, const std::string& path,
               long long row, const Node& figures) {
  const auto before = [](const PageGeometry::Worst& a, const PageGeometry::Worst& b) {
    return a.edges != b.edges ? a.edges > b.edges : a.order < b.order;
  };
  PageGeometry::Worst entry{edges, order, std::string(), row, Json()};
  if (worst.size() == kGeometryWorst && !before(entry, worst.back())) return;
  entry.path = path;
  entry.figures = DetailJson(figures);
  worst.insert(std::upper_bound(worst.begin(), worst.end(), entry, before), std::move(entry));
  if (worst.size() > kGeometryWorst) worst.pop_back();
}

}  // namespace

void AddGeometry(PageGeometry& geometry, const Node* figures, bool ok, const std::string& path, long long row,
                 unsigned long long order) {
  if (figures == nullptr || figures->type() != NodeType::ARRAY) {
    geometry.notMeasured += ok ? 1 : 0;
    return;
  }
  const auto figure = [figures](const char* name) { return FigureOf(*figures, GeometryIndex(name)); };
  ++geometry.measured;
  const double meshes = figure("meshes");
  geometry.closed += meshes > 0 && figure("closed_meshes") == meshes ? 1 : 0;
  geometry.open += figure("open_meshes") > 0 ? 1 : 0;
  geometry.nonManifold += figure("non_manifold_meshes") > 0 ? 1 : 0;
  geometry.insideOut += figure("inside_out_meshes") > 0 ? 1 : 0;
  geometry.inconsistent += figure("inconsistent_meshes") > 0 ? 1 : 0;
  const double boundary = figure("boundary_edges"), nonManifold = figure("non_manifold_edges");
  const double edges = (std::isnan(boundary) ? 0 : boundary) + (std::isnan(nonManifold) ? 0 : nonManifold);
  if (edges > 0) RankWorst(geometry.worst, edges, order, path, row, *figures);
}

Json GeometryJson(const PageGeometry& geometry) {
  Json worst = Json::array();
  for (const PageGeometry::Worst& file : geometry.worst) worst.push_back({file.path, file.row, file.figures});
  return {{"measured", geometry.measured},     {"not_measured", geometry.notMeasured},
          {"closed", geometry.closed},         {"open", geometry.open},
          {"non_manifold", geometry.nonManifold}, {"inside_out", geometry.insideOut},
          {"inconsistent", geometry.inconsistent}, {"worst", std::move(worst)}};
}
