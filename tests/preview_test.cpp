// Previews: what the fixed view shows of scenes built in memory, the PNG
// written from it, and the pictures of the single-file and batch runs.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "batch/batch.h"
#include "batch_check.h"
#include "preview/preview.h"
#include "page/page.h"
#include "record_check.h"
#include "run_tool.h"
#include "scenes.h"
#include "paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kTool = TOOL_PATH;
constexpr uint8_t kBackground = 240;

aiMaterial* Coloured(float r, float g, float b) {
  auto* material = new aiMaterial;
  const aiColor3D colour(r, g, b);
  material->AddProperty(&colour, 1, AI_MATKEY_COLOR_DIFFUSE);
  return material;
}

// A mesh of the given corners and faces (each a list of corner indices).
aiMesh* MeshOf(std::vector<aiVector3D> corners, std::vector<std::vector<unsigned>> faces) {
  auto* mesh = new aiMesh;
  mesh->mNumVertices = static_cast<unsigned>(corners.size());
  mesh->mVertices = new aiVector3D[corners.size()];
  std::copy(corners.begin(), corners.end(), mesh->mVertices);
  mesh->mNumFaces = static_cast<unsigned>(faces.size());
  mesh->mFaces = faces.empty() ? nullptr : new aiFace[faces.size()];
  for (size_t f = 0; f < faces.size(); ++f) {
    mesh->mFaces[f].mNumIndices = static_cast<unsigned>(faces[f].size());
    mesh->mFaces[f].mIndices = new unsigned[faces[f].size()];
    std::copy(faces[f].begin(), faces[f].end(), mesh->mFaces[f].mIndices);
  }
  return mesh;
}

// The unit cube [0,1]^3 as twelve triangles.
aiMesh* UnitCube() {
  std::vector<aiVector3D> corners;
  for (int i = 0; i < 8; ++i) corners.emplace_back(float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1));
  const std::vector<std::vector<unsigned>> quads = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1},
                                                    {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
  std::vector<std::vector<unsigned>> triangles;
  for (const auto& q : quads) {
    triangles.push_back({q[0], q[1], q[2]});
    triangles.push_back({q[0], q[2], q[3]});
  }
  return MeshOf(corners, triangles);
}

// One mesh in the root node, with one material.
std::unique_ptr<aiScene> SceneOf(aiMesh* mesh, aiMaterial* material = nullptr) {
  auto scene = SceneWith({mesh}, NewNode("root", {0}));
  if (material != nullptr) {
    scene->mNumMaterials = 1;
    scene->mMaterials = new aiMaterial*[1]{material};
  }
  return scene;
}

size_t DrawnPixels(const Picture& picture) {
  size_t drawn = 0;
  for (size_t i = 0; i < picture.rgb.size(); i += 3)
    drawn += picture.rgb[i] != kBackground || picture.rgb[i + 1] != kBackground || picture.rgb[i + 2] != kBackground;
  return drawn;
}

// The mean colour of the drawn pixels.
std::array<double, 3> DrawnColour(const Picture& picture) {
  std::array<double, 3> sum{0, 0, 0};
  size_t drawn = 0;
  for (size_t i = 0; i < picture.rgb.size(); i += 3) {
    if (picture.rgb[i] == kBackground && picture.rgb[i + 1] == kBackground && picture.rgb[i + 2] == kBackground)
      continue;
    for (size_t c = 0; c < 3; ++c) sum[c] += picture.rgb[i + c];
    ++drawn;
  }
  for (double& channel : sum) channel /= static_cast<double>(std::max<size_t>(drawn, 1));
  return sum;
}

// The fixed view looks along (sin 45 cos 30, sin 30, cos 45 cos 30); a unit
// cube seen orthographically covers |x| + |y| + |z| of that direction,
// 1.7247 square units. The bounding sphere (radius sqrt(3)/2) is fitted to
// 0.45 of the side: 256 * 0.45 / 0.8660 = 133.02 pixels a unit, so the cube
// covers 1.7247 * 133.02^2 = 30518 pixels.
TEST(Preview, UnitCubeFillsItsAreaFromTheFixedView) {
  const auto scene = SceneOf(UnitCube(), Coloured(1, 0, 0));
  PreviewNote note;
  const Picture picture = RenderPreview(*scene, 256, note);
  EXPECT_EQ(note.code, "");
  ASSERT_EQ(picture.rgb.size(), 256u * 256 * 3);
  EXPECT_NEAR(static_cast<double>(DrawnPixels(picture)), 30518.0, 30518.0 * 0.03);
}

struct ColourCase {
  const char* name;
  float r, g, b;
  size_t strongest;  // the channel that must dominate
};

void PrintTo(const ColourCase& c, std::ostream* out) { *out << c.name; }

class PreviewColours : public testing::TestWithParam<ColourCase> {};

TEST_P(PreviewColours, MaterialColourShows) {
  const ColourCase& c = GetParam();
  const auto scene = SceneOf(UnitCube(), Coloured(c.r, c.g, c.b));
  PreviewNote note;
  const std::array<double, 3> mean = DrawnColour(RenderPreview(*scene, 128, note));
  for (size_t channel = 0; channel < 3; ++channel)
    if (channel != c.strongest) {
      EXPECT_GT(mean[c.strongest], mean[channel] + 60) << c.name << " " << channel;
    }
}

INSTANTIATE_TEST_SUITE_P(Preview, PreviewColours,
                         testing::Values(ColourCase{"Red", 1, 0, 0, 0}, ColourCase{"Green", 0, 1, 0, 1},
                                         ColourCase{"Blue", 0, 0, 1, 2}),
                         [](const testing::TestParamInfo<ColourCase>& row) { return row.param.name; });

// White on the light grey background: faces, lines and points are drawn no
// lighter than luminance 176, so white is (176, 176, 176), 64 levels below
// the background. Half the light that is not ambient comes from the viewer,
// half from the sky (+y). The cube's faces towards x and z turn 0.612 to the
// view and none to the sky: 255 x (0.3 + 0.7 x 0.5 x 0.612) = 131; its top
// turns sin 30 = 0.5 to the view and wholly to the sky:
// 255 x (0.3 + 0.7 x (0.25 + 0.5)) = 210, drawn 176. Four points 3 pixels
// wide each cover 9 pixels or more.
TEST(Preview, WhiteShowsAgainstTheBackground) {
  struct WhiteScene {
    const char* name;
    aiMesh* mesh;
    size_t fewestPixels;
    int darkest;
  };
  const WhiteScene scenes[] = {
      {"cube", UnitCube(), 100, 131},
      {"lines", MeshOf({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {{0, 1}, {1, 2}}), 100, 176},
      {"points", MeshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}), 4 * 9, 176},
  };
  for (const WhiteScene& white : scenes) {
    const auto scene = SceneOf(white.mesh, Coloured(1, 1, 1));
    PreviewNote note;
    const Picture picture = RenderPreview(*scene, 128, note);
    EXPECT_EQ(note.code, "") << white.name;
    EXPECT_GE(DrawnPixels(picture), white.fewestPixels) << white.name;
    EXPECT_EQ(*std::min_element(picture.rgb.begin(), picture.rgb.end()), white.darkest) << white.name;
  }
}

// A box from `low` to `high`, as twelve triangles.
aiMesh* Box(const aiVector3D& low, const aiVector3D& high) {
  aiMesh* box = UnitCube();
  for (unsigned v = 0; v < box->mNumVertices; ++v) {
    aiVector3D& p = box->mVertices[v];
    p = {low.x + p.x * (high.x - low.x), low.y + p.y * (high.y - low.y), low.z + p.z * (high.z - low.z)};
  }
  return box;
}

// A flat black floor, seen from 30 degrees above: black is drawn as grey
// 96 before shading; the floor turns sin 30 = 0.5 to the view and wholly
// to the sky, 96 x (0.3 + 0.7 x (0.25 + 0.5)) = 79.2, drawn 79 (inside:
// its edges blend with the background).
TEST(Preview, BlackFloorShowsItsShadeNotASilhouette) {
  const auto scene = SceneOf(MeshOf({{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 2}, {0, 2, 3}}),
                             Coloured(0, 0, 0));
  PreviewNote note;
  const Picture picture = RenderPreview(*scene, 128, note);
  EXPECT_EQ(note.code, "");
  EXPECT_GT(DrawnPixels(picture), 1000u);
  EXPECT_EQ(*std::min_element(picture.rgb.begin(), picture.rgb.end()), 79);
}

// The rows and columns the drawing covers, and the row that has the most
// drawn pixels.
struct Extent {
  unsigned width = 0, height = 0, top = 0, widestRow = 0;
};

Extent DrawnExtent(const Picture& picture) {
  unsigned left = picture.width, right = 0, top = picture.height, bottom = 0, widest = 0;
  Extent extent;
  for (unsigned y = 0; y < picture.height; ++y) {
    unsigned drawn = 0;
    for (unsigned x = 0; x < picture.width; ++x) {
      const uint8_t* p = &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3];
      if (p[0] == kBackground && p[1] == kBackground && p[2] == kBackground) continue;
      ++drawn;
      left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    }
    if (drawn > widest) widest = drawn, extent.widestRow = y;
  }
  if (right >= left) extent = {right - left + 1, bottom - top + 1, top, extent.widestRow};
  return extent;
}

void DeclareUp(aiScene& scene, int32_t axis, int32_t sign) {
  scene.mMetaData = aiMetadata::Alloc(2);
  scene.mMetaData->Set(0, "UpAxis", axis);
  scene.mMetaData->Set(1, "UpAxisSign", sign);
}

// A post one unit tall on a wide, thin foot, standing along `up` (0 x,
// 1 y, 2 z) from the origin, in a scene that declares that axis, or none
// (-1 for the axis). The picture stands it upright, its foot at the
// bottom: a post seen from the side would be wider than tall.
TEST(Preview, SceneIsStoodOnTheUpAxisItDeclares) {
  struct Stand {
    const char* name;
    int declared;  // -1: the scene declares no axis
    int32_t sign;
    unsigned along;  // the axis the post stands along
    bool upright;
  };
  const Stand stands[] = {
      {"y by default", -1, 1, 1u, true},  {"z by default", -1, 1, 2u, false}, {"+z declared", 2, 1, 2u, true},
      {"+x declared", 0, 1, 0u, true},    {"+y declared", 1, 1, 1u, true},
  };
  for (const Stand& stand : stands) {
    aiVector3D low(-0.05f, -0.05f, -0.05f), high(0.05f, 0.05f, 0.05f), footLow(-0.4f, -0.4f, -0.4f),
        footHigh(0.4f, 0.4f, 0.4f);
    high[stand.along] = 1, footLow[stand.along] = 0, footHigh[stand.along] = 0.02f;
    const auto scene = SceneWith({Box(low, high), Box(footLow, footHigh)}, NewNode("root", {0, 1}));
    if (stand.declared >= 0) DeclareUp(*scene, stand.declared, stand.sign);
    PreviewNote note;
    const Extent extent = DrawnExtent(RenderPreview(*scene, 128, note));
    EXPECT_EQ(extent.height > extent.width, stand.upright) << stand.name << ": " << extent.width << " x " << extent.height;
    if (stand.upright) {
      EXPECT_GT(extent.widestRow, extent.top + extent.height / 2) << stand.name;
    }
  }
  // Upside down: a scene that declares -z has the post hang from its foot.
  const auto hanging = SceneWith({Box({-0.05f, -0.05f, 0}, {0.05f, 0.05f, 1}), Box({-0.4f, -0.4f, 0}, {0.4f, 0.4f, 0.02f})},
                                 NewNode("root", {0, 1}));
  DeclareUp(*hanging, 2, -1);
  PreviewNote note;
  const Extent extent = DrawnExtent(RenderPreview(*hanging, 128, note));
  EXPECT_GT(extent.height, extent.width);
  EXPECT_LT(extent.widestRow, extent.top + extent.height / 2);
}

struct SceneCase {
  const char* name;
  std::function<std::unique_ptr<aiScene>()> make;
  const char* note;  // the warning code; "" when the scene shows
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

const SceneCase kScenes[] = {
    {"PointCloud",
     [] {
       std::vector<aiVector3D> points;
       for (int i = 0; i < 50; ++i) points.emplace_back(float(i % 7), float(i % 5), float(i % 3));
       return SceneOf(MeshOf(points, {}));
     },
     ""},
    {"PointFaces", [] { return SceneOf(MeshOf({{0, 0, 0}, {1, 1, 1}}, {{0}, {1}})); }, ""},
    {"LineSet", [] { return SceneOf(MeshOf({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {{0, 1}, {1, 2}})); }, ""},
    {"TransformedNode",
     [] {
       auto scene = SceneOf(UnitCube());
       scene->mRootNode->mTransformation = aiMatrix4x4(aiVector3D(1000, 1000, 1000), aiQuaternion(), aiVector3D(5e6, 0, 0));
       return scene;
     },
     ""},
    {"Empty", [] { return SceneWith({}, NewNode("root", {})); }, "PREVIEW_EMPTY"},
    {"FacesWithoutArea", [] { return SceneOf(MeshOf({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {{0, 1, 2}, {2, 1, 0}})); },
     "PREVIEW_EMPTY"},
    {"NoRootNode", [] { return SceneWith({UnitCube()}, nullptr); }, "PREVIEW_EMPTY"},
    {"NaNCoordinate", [] { return SceneOf(MeshOf({{0, 0, 0}, {kNaN, 1, 0}, {0, 1, 0}}, {{0, 1, 2}})); },
     "PREVIEW_NON_FINITE"},
    {"HugeCoordinates", [] { return SceneOf(MeshOf({{0, 0, 0}, {1e30f, 0, 0}, {0, 1e30f, 0}}, {{0, 1, 2}})); },
     "PREVIEW_EXTREME_SIZE"},
    {"NaNInTheTransform",
     [] {
       auto scene = SceneOf(UnitCube());
       scene->mRootNode->mTransformation.a4 = kNaN;
       return scene;
     },
     "PREVIEW_NON_FINITE"},
};

void PrintTo(const SceneCase& c, std::ostream* out) { *out << c.name; }

class PreviewScenes : public testing::TestWithParam<SceneCase> {};

// Every scene gives a whole picture: what it has to show, or the plain
// background and a note. The same scene gives the same pixels.
TEST_P(PreviewScenes, GivesAPicture) {
  const SceneCase& c = GetParam();
  const auto scene = c.make();
  PreviewNote note;
  const Picture picture = RenderPreview(*scene, 64, note);
  ASSERT_EQ(picture.width, 64u);
  ASSERT_EQ(picture.rgb.size(), 64u * 64 * 3);
  EXPECT_EQ(note.code, c.note);
  if (*c.note == '\0') {
    EXPECT_GE(DrawnPixels(picture), 4u);  // two points, a pixel or more each
  } else {
    EXPECT_EQ(DrawnPixels(picture), 0u);
    EXPECT_FALSE(note.message.empty());
  }
  PreviewNote again;
  EXPECT_EQ(RenderPreview(*scene, 64, again).rgb, picture.rgb);
}

INSTANTIATE_TEST_SUITE_P(Preview, PreviewScenes, testing::ValuesIn(kScenes),
                         [](const testing::TestParamInfo<SceneCase>& row) { return row.param.name; });

// Reads a PNG back through libpng: RGB rows, or nothing.
Picture ReadPng(const fs::path& path) {
  Picture picture;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
  image.format = PNG_FORMAT_RGB;
  picture.width = image.width;
  picture.height = image.height;
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) picture.rgb.clear();
  return picture;
}

// `count` squares, one behind the other: each of their triangles costs
// about a quarter of the canvas, whatever is in front of it.
std::unique_ptr<aiScene> StackedSquares(unsigned count) {
  std::vector<aiVector3D> corners;
  std::vector<std::vector<unsigned>> faces;
  for (unsigned i = 0; i < count; ++i) {
    const float z = static_cast<float>(i) / static_cast<float>(count);
    const unsigned first = static_cast<unsigned>(corners.size());
    for (const auto& [x, y] : {std::pair{0, 0}, {1, 0}, {1, 1}, {0, 1}}) corners.emplace_back(float(x), float(y), z);
    faces.push_back({first, first + 1, first + 2});
    faces.push_back({first, first + 2, first + 3});
  }
  return SceneOf(MeshOf(corners, faces));
}

// A picture tests at most 128 times its canvas's samples: past that it
// stops drawing, says so, and shows what it drew. A 64 px picture is
// 128 x 128 samples, 2.1 million in all; 3,000 squares need far more, 30
// far less.
TEST(Preview, FacesPastTheBudgetAreLeftOutWithANote) {
  struct Stack {
    unsigned squares;
    const char* note;
  };
  for (const Stack& stack : {Stack{30, ""}, Stack{3000, "PREVIEW_INCOMPLETE"}}) {
    const auto scene = StackedSquares(stack.squares);
    PreviewNote note;
    const Picture picture = RenderPreview(*scene, 64, note);
    EXPECT_EQ(note.code, stack.note) << stack.squares;
    EXPECT_GT(DrawnPixels(picture), 64u * 64 / 10) << stack.squares;
    PreviewNote again;
    EXPECT_EQ(RenderPreview(*scene, 64, again).rgb, picture.rgb);
  }
}

TEST(Preview, PngHoldsThePixelsAndTheSameSceneTheSameBytes) {
  ScratchDir dir;
  const auto scene = SceneOf(UnitCube(), Coloured(0.2f, 0.4f, 0.9f));
  std::string error;
  PreviewNote note;
  ASSERT_TRUE(MakePreview(*scene, 100, (dir.path / "a.png").string(), note, error)) << error;
  ASSERT_TRUE(MakePreview(*scene, 100, (dir.path / "b.png").string(), note, error)) << error;
  EXPECT_EQ(ReadFile(dir.path / "a.png"), ReadFile(dir.path / "b.png"));
  const Picture read = ReadPng(dir.path / "a.png");
  EXPECT_EQ(read.width, 100u);
  EXPECT_EQ(read.rgb, RenderPreview(*scene, 100, note).rgb);
  // Nothing is left behind when the picture cannot be written.
  EXPECT_FALSE(MakePreview(*scene, 100, (dir.path / "none/c.png").string(), note, error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

// A link planted where a temporary file might be named (the old name was
// the target's and the process id) is never written through: the picture
// and the page are written to files of their own, then renamed into place.
TEST(Preview, PlantedTemporaryLinksAreNotFollowed) {
  ScratchDir dir;
  const std::string pid = std::to_string(getpid());
  WriteFile(dir.path / "victim", "mine\n");
  fs::create_symlink(dir.path / "victim", dir.path / ("pic.png.tmp-" + pid));
  fs::create_symlink(dir.path / "victim", dir.path / ("page.html.tmp-" + pid));
  const auto scene = SceneOf(UnitCube(), Coloured(0.2f, 0.4f, 0.9f));
  std::string error;
  PreviewNote note;
  ASSERT_TRUE(MakePreview(*scene, 16, (dir.path / "pic.png").string(), note, error)) << error;
  PageWriter page;
  std::string said;
  ASSERT_TRUE(StartPage(page, (dir.path / "page.html").string(), said)) << said;
  ASSERT_TRUE(FinishPage(page, "", "", said)) << said;
  EXPECT_EQ(ReadFile(dir.path / "victim"), "mine\n");
  EXPECT_EQ(ReadPng(dir.path / "pic.png").width, 16u);
  EXPECT_NE(ReadFile(dir.path / "page.html").find("<html"), std::string::npos);
  // Made with the permissions any new file gets.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir.path / "pic.png").permissions()), 0666 & ~mask);
}

TEST(Preview, PreviewFileNameIsTheHashOfThePath) {
  // FNV-1a of "" is the offset basis, cbf29ce484222325.
  EXPECT_EQ(PreviewFileName(PathHash("")), "cbf29ce484222325.png");
  EXPECT_EQ(PreviewFileName(PathHash("a")), "af63dc4c8601ec8c.png");
}

// The text run's report is the same with --preview; the picture is there.
TEST(PreviewCli, TextRunWritesThePictureAndTheSameReport) {
  ScratchDir dir;
  const ToolRun plain = RunTool(kTool, {Fixture("quad.off")}, dir.path);
  const ToolRun pictured = RunTool(kTool, {"--preview", "quad.png", "--preview-size", "32", Fixture("quad.off")}, dir.path);
  EXPECT_EQ(pictured.status, 0);
  EXPECT_EQ(pictured.out, plain.out);
  EXPECT_EQ(pictured.err, "");
  const Picture picture = ReadPng(dir.path / "quad.png");
  EXPECT_EQ(picture.width, 32u);
  EXPECT_GT(DrawnPixels(picture), 0u);
  const ToolRun failed = RunTool(kTool, {"--preview", "none/quad.png", Fixture("quad.off")}, dir.path);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, plain.out);
  EXPECT_EQ(failed.err, "model-inspect: cannot write 'none/quad.png': No such file or directory\n");
}

TEST(PreviewCli, RecordNamesThePictureOrWarns) {
  ScratchDir dir;
  const ToolRun run = RunTool(kTool, {"--format", "json", "--preview", "quad.png", Fixture("quad.off")}, dir.path);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(ValidRecords(run.out));
  EXPECT_EQ(json::parse(run.out)["preview"], "quad.png");
  EXPECT_TRUE(fs::exists(dir.path / "quad.png"));
  const ToolRun failed = RunTool(kTool, {"--format", "json", "--preview", "none/q.png", Fixture("quad.off")}, dir.path);
  EXPECT_EQ(failed.status, 1);
  const json record = json::parse(failed.out);
  EXPECT_FALSE(record.contains("preview"));
  EXPECT_EQ(record["warnings"].back()["code"], "PREVIEW_NOT_WRITTEN");
}

// One picture for each ok file, named by its path's hash, and none for a
// file that did not import.
TEST(PreviewCli, BatchWritesOnePicturePerOkFile) {
  ScratchDir dir;
  fs::create_directories(dir.path / "models");
  fs::create_directories(dir.path / "pictures");
  for (const char* name : {"quad.off", "triangle.stl", "line_and_triangle.obj"})
    fs::copy_file(Fixture(name), dir.path / "models" / name);
  WriteFile(dir.path / "models/broken.obj", "");
  const ToolRun run = RunTool(kTool, {"--batch", "--fail-on", "never", "--previews", "pictures", "models"}, dir.path);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ValidRecords(run.out));
  std::set<std::string> named;
  for (const json& record : Records(run.out)) {
    const std::string path = record["input"]["path"];
    if (record["status"] == "ok") {
      EXPECT_EQ(record["preview"], PreviewFileName(PathHash(path))) << path;
      EXPECT_GT(DrawnPixels(ReadPng(dir.path / "pictures" / record["preview"].get<std::string>())), 0u) << path;
      named.insert(record["preview"]);
    } else {
      EXPECT_FALSE(record.contains("preview")) << path;
    }
  }
  EXPECT_EQ(named.size(), 3u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "pictures"), fs::directory_iterator()), 3);
}

// A file whose faces would take the rasteriser minutes keeps its record
// within the time limit: the picture is cut short with a warning.
TEST(PreviewCli, PictureOfHugeOverdrawIsCutShortNotTheRecord) {
  ScratchDir dir;
  fs::create_directories(dir.path / "pictures");
  std::string obj;
  for (int i = 0; i < 20000; ++i) {
    const std::string z = std::to_string(i * 0.0001);
    obj += "v 0 0 " + z + "\nv 1 0 " + z + "\nv 1 1 " + z + "\nv 0 1 " + z + "\nf -4 -3 -2 -1\n";
  }
  WriteFile(dir.path / "stack.obj", obj);
  const ToolRun run = RunTool(
      kTool, {"--batch", "--timeout", kTimeLimit, "--previews", "pictures", "stack.obj"}, dir.path);
  const std::vector<json> records = Records(run.out);
  ASSERT_EQ(records.size(), 1u) << run.err;
  EXPECT_EQ(records[0]["status"], "ok");
  ASSERT_TRUE(records[0].contains("preview"));
  EXPECT_GT(DrawnPixels(ReadPng(dir.path / "pictures" / records[0]["preview"].get<std::string>())), 0u);
  EXPECT_EQ(records[0]["warnings"].back()["code"], "PREVIEW_INCOMPLETE") << records[0]["warnings"].dump();
}

// A picture that would not fit beside the import under --max-memory is
// not drawn: a warning, and the record stays the file's (ok), not a
// memory_limit blamed on the import.
TEST(PreviewCli, PictureLargerThanTheMemoryLimitIsAWarning) {
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  GTEST_SKIP() << "address space limits break the sanitizer";
#endif
  ScratchDir dir;
  fs::create_directories(dir.path / "pictures");
  const ToolRun run = RunTool(kTool,
                              {"--batch", "--no-timing", "--max-memory", "300", "--previews", "pictures",
                               "--preview-size", "4096", Fixture("triangle.stl")},
                              dir.path);
  const std::vector<json> records = Records(run.out);
  ASSERT_EQ(records.size(), 1u) << run.err;
  EXPECT_EQ(records[0]["status"], "ok");
  EXPECT_FALSE(records[0].contains("preview"));
  // 4096 x 4096 x 31 bytes (four samples of colour and depth, then the picture): 496 MiB.
  EXPECT_EQ(records[0]["warnings"].back(),
            json({{"code", "PREVIEW_NOT_WRITTEN"},
                  {"severity", "warning"},
                  {"message", "the preview 'pictures/" + PreviewFileName(PathHash(Fixture("triangle.stl"))) +
                                  "' is not drawn: a canvas of 4096 px needs about 496 MiB, more than half of "
                                  "--max-memory 300"},
                  {"count", 1}}));
  EXPECT_NE(run.err.find("; 1 picture not written\n"), std::string::npos) << run.err;
}

}  // namespace
