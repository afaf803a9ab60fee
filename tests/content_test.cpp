// What a model is, whatever it is called: its bytes' hash, the hash of the
// set of files it was made of, and the fingerprint of its shape, the same
// in every format.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "batch_check.h"
#include "content/hash.h"
#include "record/record.h"
#include "run_tool.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Mesh {
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<unsigned, 3>> triangles;
};

// Mesh `seed`: five vertices in eighths (exact in every format that
// writes them in full), four triangles.
Mesh SmallMesh(uint32_t seed) {
  uint32_t state = seed * 2654435761u + 12345u;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int>(state >> 24) - 128) / 8.0f;
  };
  Mesh mesh;
  for (int v = 0; v < 5; ++v) mesh.vertices.push_back({next(), next(), next()});
  mesh.triangles = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {1, 3, 2}};
  return mesh;
}

std::string Number(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

std::string Obj(const Mesh& mesh) {
  std::string text;
  for (const auto& v : mesh.vertices) text += "v " + Number(v[0]) + " " + Number(v[1]) + " " + Number(v[2]) + "\n";
  for (const auto& t : mesh.triangles)
    text += "f " + std::to_string(t[0] + 1) + " " + std::to_string(t[1] + 1) + " " + std::to_string(t[2] + 1) + "\n";
  return text;
}

std::string Ply(const Mesh& mesh) {
  std::string text = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(mesh.vertices.size()) +
                     "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                     std::to_string(mesh.triangles.size()) + "\nproperty list uchar int vertex_indices\nend_header\n";
  for (const auto& v : mesh.vertices) text += Number(v[0]) + " " + Number(v[1]) + " " + Number(v[2]) + "\n";
  for (const auto& t : mesh.triangles)
    text += "3 " + std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]) + "\n";
  return text;
}

void PutLittle(std::string& out, const void* value, size_t size) {
  out.append(static_cast<const char*>(value), size);  // the machines the tests run on are little-endian
}

// Binary STL: a triangle's own three corners each, no shared vertices.
std::string Stl(const Mesh& mesh) {
  std::string bytes(80, '\0');
  const uint32_t count = static_cast<uint32_t>(mesh.triangles.size());
  PutLittle(bytes, &count, 4);
  for (const auto& t : mesh.triangles) {
    const float normal[3] = {0, 0, 0};
    PutLittle(bytes, normal, sizeof normal);
    for (const unsigned i : t) PutLittle(bytes, mesh.vertices[i].data(), 12);
    bytes += std::string(2, '\0');
  }
  return bytes;
}

std::string Base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kDigits[group >> 18 & 63];
    text += kDigits[group >> 12 & 63];
    text += i + 1 < bytes.size() ? kDigits[group >> 6 & 63] : '=';
    text += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return text;
}

// glTF with its buffer inline: positions, then 16-bit indices.
std::string Gltf(const Mesh& mesh) {
  std::string buffer;
  std::array<float, 3> low = mesh.vertices[0], high = mesh.vertices[0];
  for (const auto& v : mesh.vertices) {
    PutLittle(buffer, v.data(), 12);
    for (size_t a = 0; a < 3; ++a) low[a] = std::min(low[a], v[a]), high[a] = std::max(high[a], v[a]);
  }
  const size_t positions = buffer.size();
  for (const auto& t : mesh.triangles)
    for (const unsigned i : t) {
      const uint16_t index = static_cast<uint16_t>(i);
      PutLittle(buffer, &index, 2);
    }
  const size_t indices = buffer.size() - positions;
  json gltf = {
      {"asset", {{"version", "2.0"}}},
      {"scene", 0},
      {"scenes", {{{"nodes", {0}}}}},
      {"nodes", {{{"mesh", 0}}}},
      {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}, {"indices", 1}}}}}}},
      {"buffers", {{{"byteLength", buffer.size()}, {"uri", "data:application/octet-stream;base64," + Base64(buffer)}}}},
      {"bufferViews",
       {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", positions}},
        {{"buffer", 0}, {"byteOffset", positions}, {"byteLength", indices}}}},
      {"accessors",
       {{{"bufferView", 0}, {"componentType", 5126}, {"count", mesh.vertices.size()}, {"type", "VEC3"},
         {"min", low}, {"max", high}},
        {{"bufferView", 1}, {"componentType", 5123}, {"count", mesh.triangles.size() * 3}, {"type", "SCALAR"}}}}};
  return gltf.dump();
}

// The records of a batch run over `folder`, by path below it.
std::map<std::string, json> RecordsBelow(const fs::path& folder) {
  const ToolRun run = RunTool(kTool, {"--batch", "--no-timing", "--fail-on", "never", "."}, folder);
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, json> records;
  for (json& record : Records(run.out)) {
    std::string path = record["input"]["path"];
    records[path.substr(2)] = std::move(record);  // "./"
  }
  return records;
}

std::string Geometry(const std::map<std::string, json>& records, const std::string& path) {
  const auto at = records.find(path);
  if (at == records.end()) return "no record of " + path;
  return at->second["content"]["geometry"].is_string() ? at->second["content"]["geometry"].get<std::string>() : "null";
}

// Twenty small meshes, each in four formats, a byte copy, a copy moved as
// a whole, one scaled, and one with a vertex moved: the geometry groups the
// formats of a mesh and the copies that keep its shape, and only those.
TEST(Content, GeometryIsTheShapeWhateverTheFormat) {
  ScratchDir dir;
  constexpr int kMeshes = 20;
  for (int m = 0; m < kMeshes; ++m) {
    const Mesh mesh = SmallMesh(static_cast<uint32_t>(m));
    const std::string name = "m" + std::to_string(m);
    WriteFile(dir.path / (name + ".obj"), Obj(mesh));
    WriteFile(dir.path / (name + ".ply"), Ply(mesh));
    WriteFile(dir.path / (name + ".stl"), Stl(mesh));
    WriteFile(dir.path / (name + ".gltf"), Gltf(mesh));
  }
  fs::create_directories(dir.path / "copies");
  fs::copy_file(dir.path / "m3.obj", dir.path / "copies/other name.obj");
  Mesh shifted = SmallMesh(7), scaled = SmallMesh(8), moved = SmallMesh(5);
  for (auto& v : shifted.vertices) v = {v[0] + 10.0f, v[1] - 3.0f, v[2] + 2.5f};
  for (auto& v : scaled.vertices) v = {v[0] * 2, v[1] * 2, v[2] * 2};
  moved.vertices[4][0] += 1.0f;
  WriteFile(dir.path / "copies/shifted.ply", Ply(shifted));
  WriteFile(dir.path / "copies/scaled.ply", Ply(scaled));
  WriteFile(dir.path / "copies/moved.ply", Ply(moved));

  const std::map<std::string, json> records = RecordsBelow(dir.path);
  ASSERT_EQ(records.size(), kMeshes * 4u + 4u);
  std::set<std::string> shapes;
  for (int m = 0; m < kMeshes; ++m) {
    const std::string name = "m" + std::to_string(m);
    const std::string shape = Geometry(records, name + ".obj");
    ASSERT_EQ(shape.size(), 32u) << name << ": " << shape;
    for (const char* format : {".ply", ".stl", ".gltf"}) EXPECT_EQ(Geometry(records, name + format), shape) << name << format;
    shapes.insert(shape);
  }
  EXPECT_EQ(shapes.size(), static_cast<size_t>(kMeshes));
  EXPECT_EQ(Geometry(records, "copies/other name.obj"), Geometry(records, "m3.obj"));
  EXPECT_EQ(Geometry(records, "copies/shifted.ply"), Geometry(records, "m7.ply"));
  for (const char* changed : {"copies/scaled.ply", "copies/moved.ply"}) {
    EXPECT_EQ(Geometry(records, changed).size(), 32u) << changed;
    EXPECT_EQ(shapes.count(Geometry(records, changed)), 0u) << changed;
  }
  EXPECT_NE(Geometry(records, "copies/scaled.ply"), Geometry(records, "copies/moved.ply"));

  // Bytes: only the byte copy shares its original's.
  std::map<std::string, std::vector<std::string>> byBytes;
  for (const auto& [path, record] : records) byBytes[record["content"]["model_hash"]].push_back(path);
  EXPECT_EQ(byBytes.size(), records.size() - 1);
  const std::vector<std::string> copies{"copies/other name.obj", "m3.obj"};
  EXPECT_EQ(byBytes[records.at("m3.obj")["content"]["model_hash"]], copies);
}

std::string ContentOf(const fs::path& dir, const std::string& model) {
  const ToolRun run = RunTool(kTool, {"--format", "json", "--no-timing", model}, dir);
  return json::parse(run.out)["content"].dump();
}

// The set is the files' contents, not their names or folders: a folder
// copied elsewhere keeps it, a texture changed changes it and not the
// model's hash. Hashes are XXH3-128 of the bytes, in the hash's canonical
// (big-endian) hex; the values below are the reference library's own for
// those bytes.
TEST(Content, SetHashIsTheFilesContents) {
  ScratchDir dir;
  fs::create_directories(dir.path / "a");
  WriteFile(dir.path / "a/t.obj", "mtllib t.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n");
  WriteFile(dir.path / "a/t.mtl", "newmtl m\nmap_Kd wood.png\n");
  WriteFile(dir.path / "a/wood.png", "any bytes will do");
  fs::copy(dir.path / "a", dir.path / "b");
  fs::copy(dir.path / "a", dir.path / "c");
  WriteFile(dir.path / "c/wood.png", "other bytes");
  const json a = json::parse(ContentOf(dir.path, "a/t.obj"));
  const json b = json::parse(ContentOf(dir.path / "b", "t.obj"));
  const json c = json::parse(ContentOf(dir.path, "c/t.obj"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(c["model_hash"], a["model_hash"]);
  EXPECT_EQ(c["geometry"], a["geometry"]);
  EXPECT_NE(c["set_hash"], a["set_hash"]);

  // A file that is no model: its bytes still have a hash, its shape none.
  WriteFile(dir.path / "abc.obj", "abc");
  EXPECT_EQ(json::parse(ContentOf(dir.path, "abc.obj")),
            json({{"model_hash", "06b05ab6733a618578af5f94892f3950"},
                  {"set_hash", "88d493ee4a756a94973dc8b832fe445a"},  // of "06b05ab6733a618578af5f94892f3950\n"
                  {"geometry", nullptr}}));
  // From standard input: the bytes read.
  const ToolRun piped =
      RunTool("/bin/sh", {"-c", "'" + kTool + "' --format json --no-timing - < abc.obj"}, dir.path);
  EXPECT_EQ(json::parse(piped.out)["content"]["model_hash"], "06b05ab6733a618578af5f94892f3950");
}

// Each file of the set counts with the name it goes by beside the model:
// a diffuse and a bump texture that trade contents make another set, the
// same files in another folder, reached by an absolute path, the same one.
// The expected hash is the set's text written out here from the files'
// own bytes: the model's hash, then each other file's line in byte order.
TEST(Content, SetHashKnowsEachFileByItsName) {
  ScratchDir dir;
  const std::string model = "mtllib t.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n";
  const std::string materials = "newmtl m\nmap_Kd diffuse.png\nmap_bump bump.png\n";
  fs::create_directories(dir.path / "a");
  WriteFile(dir.path / "a/t.obj", model);
  WriteFile(dir.path / "a/t.mtl", materials);
  WriteFile(dir.path / "a/diffuse.png", "diffuse bytes");
  WriteFile(dir.path / "a/bump.png", "bump bytes");
  fs::create_directories(dir.path / "far/away");
  fs::copy(dir.path / "a", dir.path / "far/away/a");
  fs::copy(dir.path / "a", dir.path / "swapped");
  WriteFile(dir.path / "swapped/diffuse.png", "bump bytes");
  WriteFile(dir.path / "swapped/bump.png", "diffuse bytes");

  const json a = json::parse(ContentOf(dir.path, "a/t.obj"));
  const json far = json::parse(ContentOf(dir.path / "far", (dir.path / "far/away/a/t.obj").string()));
  const json swapped = json::parse(ContentOf(dir.path, "swapped/t.obj"));
  std::vector<std::string> lines = {ContentHash(materials.data(), materials.size()) + " 5 t.mtl\n",
                                    ContentHash({"diffuse bytes"}) + " 11 diffuse.png\n",
                                    ContentHash({"bump bytes"}) + " 8 bump.png\n"};
  std::sort(lines.begin(), lines.end());
  const std::string text = ContentHash(model.data(), model.size()) + "\n" + lines[0] + lines[1] + lines[2];
  EXPECT_EQ(a["set_hash"], ContentHash(text.data(), text.size()));
  EXPECT_EQ(far, a);
  EXPECT_EQ(swapped["model_hash"], a["model_hash"]);
  EXPECT_NE(swapped["set_hash"], a["set_hash"]);
}

// The set does not hang on the order the files were found in, nor on how
// the model's folder is reached; a model read from standard input takes
// its references from the --confine folder, so its set is the file's.
TEST(Content, SetHashWhateverTheOrderFound) {
  ScratchDir dir;
  WriteFile(dir.path / "m.obj", "model bytes");
  WriteFile(dir.path / "x.bin", "x bytes");
  WriteFile(dir.path / "y.bin", "y bytes");
  const std::string folder = dir.path.string();
  const auto setOf = [](const std::string& path, const std::vector<std::string>& found) {
    RecordInput input;
    input.path = path;
    input.error = "not read here";
    for (const std::string& file : found) input.filesRead.push_back({file, true});
    if (path == "-") input.stdinHash = ContentHash({"model bytes"});
    return BuildRecord(nullptr, input)["content"]["set_hash"];
  };
  const Json inOrder = setOf(folder + "/m.obj", {folder + "/x.bin", folder + "/y.bin"});
  EXPECT_EQ(setOf(folder + "/m.obj", {folder + "/y.bin", folder + "/./x.bin"}), inOrder);
  const std::string otherSpelling = folder + "/../" + dir.path.filename().string();
  EXPECT_EQ(setOf(otherSpelling + "/m.obj", {otherSpelling + "/y.bin", otherSpelling + "//x.bin"}), inOrder);
  const std::string x = ContentHash({"x bytes"}) + " 5 x.bin\n", y = ContentHash({"y bytes"}) + " 5 y.bin\n";
  const std::string text = ContentHash({"model bytes"}) + "\n" + std::min(x, y) + std::max(x, y);
  EXPECT_EQ(inOrder, ContentHash(text.data(), text.size()));

  // A file the model names by an absolute path goes by that path, however
  // deep the model's folder is.
  ScratchDir elsewhere;
  WriteFile(elsewhere.path / "shared.bin", "shared bytes");
  fs::create_directories(dir.path / "deeper/still");
  WriteFile(dir.path / "deeper/still/m.obj", "model bytes");
  const std::string shared = (elsewhere.path / "shared.bin").string();
  const std::string sharedText = ContentHash({"model bytes"}) + "\n" + ContentHash({"shared bytes"}) + " " +
                                 std::to_string(shared.size()) + " " + shared + "\n";
  EXPECT_EQ(setOf(folder + "/m.obj", {shared}), ContentHash(sharedText.data(), sharedText.size()));
  EXPECT_EQ(setOf(folder + "/deeper/still/m.obj", {shared}), ContentHash(sharedText.data(), sharedText.size()));

  RecordInput piped;
  piped.path = "-";
  piped.stdinHash = ContentHash({"model bytes"});
  piped.sizeBytes = 11;
  piped.confineDir = folder;
  piped.error = "not read here";
  piped.filesRead = {{folder + "/y.bin", true}, {folder + "/x.bin", true}};
  EXPECT_EQ(BuildRecord(nullptr, piped)["content"]["set_hash"], inOrder);
}

// Groups over records, without importing anything again: byte copies
// together, the formats of one mesh together by shape, a changed copy
// apart; the group that wastes the most first, each file once however
// often its record is given.
TEST(Duplicates, GroupsFromRecords) {
  ScratchDir dir;
  fs::create_directories(dir.path / "c");
  std::map<std::string, size_t> sizes;
  const auto write = [&](const std::string& name, const std::string& bytes) {
    WriteFile(dir.path / "c" / name, bytes);
    sizes[name] = bytes.size();
  };
  for (int m = 0; m < 3; ++m) {
    const Mesh mesh = SmallMesh(static_cast<uint32_t>(100 + m));
    const std::string name = "m" + std::to_string(m);
    write(name + ".obj", Obj(mesh));
    write(name + ".ply", Ply(mesh));
    write(name + ".stl", Stl(mesh));
    write(name + ".gltf", Gltf(mesh));
  }
  write("m0 copy.obj", Obj(SmallMesh(100)));
  Mesh moved = SmallMesh(102);
  moved.vertices[0][1] += 2.0f;
  write("m2 moved.ply", Ply(moved));
  const ToolRun batch = RunTool(kTool, {"--batch", "--no-timing", "-o", "r.ndjson", "c"}, dir.path);
  ASSERT_EQ(batch.status, 0) << batch.err;

  const ToolRun run = RunTool(kTool, {"--duplicates", "r.ndjson", "r.ndjson"}, dir.path);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Each group: its kind and its files; the waste is every copy's bytes but
  // the smallest's (a lone OBJ's set is the OBJ).
  const auto waste = [&](const std::vector<std::string>& names) {
    size_t sum = 0, least = SIZE_MAX;
    for (const std::string& name : names) {
      sum += sizes[name];
      least = std::min(least, sizes[name]);
    }
    return sum - least;
  };
  struct Expected {
    std::string kind;
    std::vector<std::string> files;
  };
  std::vector<Expected> expected{
      {"geometry", {"m0 copy.obj", "m0.gltf", "m0.obj", "m0.ply", "m0.stl"}},
      {"geometry", {"m1.gltf", "m1.obj", "m1.ply", "m1.stl"}},
      {"geometry", {"m2.gltf", "m2.obj", "m2.ply", "m2.stl"}},
      {"bytes", {"m0 copy.obj", "m0.obj"}},
      {"files", {"m0 copy.obj", "m0.obj"}},
  };
  std::stable_sort(expected.begin(), expected.end(),
                   [&](const Expected& a, const Expected& b) { return waste(a.files) > waste(b.files); });
  const std::vector<json> groups = Records(run.out);
  ASSERT_EQ(groups.size(), expected.size()) << run.out;
  std::set<std::string> hashes;
  for (size_t g = 0; g < groups.size(); ++g) {
    std::vector<std::string> files;
    for (const json& file : groups[g]["files"]) files.push_back(file["path"].get<std::string>().substr(2));
    if (g > 0) {
      EXPECT_GE(groups[g - 1]["wasted_bytes"], groups[g]["wasted_bytes"]);
    }
    // Groups of equal waste may come in either kind's order: find this one.
    const auto at = std::find_if(expected.begin(), expected.end(), [&](const Expected& e) {
      return e.kind == groups[g]["kind"] && e.files == files;
    });
    ASSERT_NE(at, expected.end()) << groups[g];
    EXPECT_EQ(groups[g]["wasted_bytes"], waste(files)) << groups[g];
    EXPECT_EQ(groups[g]["count"], files.size());
    EXPECT_EQ(groups[g]["files"][0]["format"], fs::path(files[0]).extension().string().substr(1));
    hashes.insert(groups[g]["hash"].get<std::string>());
  }
  EXPECT_EQ(hashes.size(), expected.size());

  // The same as text: a line a group, then a line a file.
  const ToolRun text = RunTool(kTool, {"--duplicates", "--format", "text", "r.ndjson"}, dir.path);
  EXPECT_EQ(text.status, 0);
  const json& first = groups[0];
  std::string head = first["kind"].get<std::string>() + " " + first["hash"].get<std::string>() + ": " +
                     std::to_string(first["count"].get<int>()) + " files, " +
                     std::to_string(first["wasted_bytes"].get<long long>()) + " bytes wasted\n";
  EXPECT_EQ(text.out.substr(0, head.size()), head);
  EXPECT_NE(text.out.find("\n  " + std::to_string(sizes["m0.obj"]) + "  c/m0.obj\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("moved"), std::string::npos);
}

// Two folders of one name keep their copies apart by path, though their
// runs gave them one key; a record given twice is still one copy.
TEST(Duplicates, OneKeyAtTwoPathsIsTwoCopies) {
  ScratchDir dir;
  const std::string bytes = Obj(SmallMesh(7));
  fs::create_directories(dir.path / "one/models");
  fs::create_directories(dir.path / "two/models");
  WriteFile(dir.path / "one/models/x.obj", bytes);
  WriteFile(dir.path / "two/models/x.obj", bytes);
  for (const char* folder : {"one", "two"}) {
    const std::string records = std::string(folder) + ".ndjson";
    const ToolRun batch =
        RunTool(kTool, {"--batch", "--no-timing", "-o", records, std::string(folder) + "/models"}, dir.path);
    ASSERT_EQ(batch.status, 0) << batch.err;
  }
  const ToolRun run = RunTool(kTool, {"--duplicates", "one.ndjson", "two.ndjson", "one.ndjson"}, dir.path);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<json> groups = Records(run.out);
  ASSERT_EQ(groups.size(), 3u) << run.out;  // bytes, files, geometry: each of the two
  for (const json& group : groups) {
    EXPECT_EQ(group["count"], 2) << group;
    ASSERT_EQ(group["files"].size(), 2u) << group;
    EXPECT_EQ(group["files"][0]["path"], "one/models/x.obj");
    EXPECT_EQ(group["files"][1]["path"], "two/models/x.obj");
    EXPECT_EQ(group["wasted_bytes"], bytes.size());
  }
}

// A collection of `count` records, generated, and the groups it must give
// worked out from how it was made. File i is at one/... (odd i) or two/...
// (even i) under the key k/<i/2>: two paths of one key, never one copy.
// Its model's bytes are 1000 + i and its set's twice that; its bytes are
// those of i/3 for the first half (groups of three), its set that of i/5
// for the first quarter (groups of five), and every even file has the
// shape i % 97 (odd ones none). Records that must lose to the ok one go
// before it (a timeout, all with one model hash) and after it, in the
// second file (crashed, one set hash); they would make groups of their own.
struct Collection {
  std::string first, second;  // the two record files
  std::string json, text;     // the groups, as --duplicates writes them
};

struct Expected {
  unsigned long long wasted;
  size_t kind;
  std::string hash;
  std::vector<unsigned> files;  // in path order
};

Collection MakeCollection(unsigned count, size_t padding) {
  const std::string pad(padding, 'p');
  const auto path = [&](unsigned i) {
    char name[32];
    std::snprintf(name, sizeof name, "/m%06u.%s", i / 2, i % 4 < 2 ? "obj" : "ply");
    return std::string(i % 2 == 1 ? "one/" : "two/") + pad + name;
  };
  const auto hex = [](unsigned long long id) {
    char text[40];
    std::snprintf(text, sizeof text, "%016llx%016llx", id >> 32, id * 0x9e3779b97f4a7c15ull);
    return std::string(text);
  };
  // The hash of each kind of file i, empty for none.
  const auto hashes = [&](unsigned i) {
    return std::array<std::string, 3>{hex(i < count / 2 ? i / 3 : count + i),
                                      hex((1ull << 40) + (i < count / 4 ? i / 5 : count + i)),
                                      i % 2 == 0 ? hex((2ull << 40) + i % 97) : ""};
  };
  const auto record = [&](unsigned i, const char* status, const std::array<std::string, 3>& h) {
    const auto value = [](const std::string& hash) { return hash.empty() ? std::string("null") : "\"" + hash + "\""; };
    char key[32];
    std::snprintf(key, sizeof key, "k/%06u", i / 2);
    return R"({"schema_version":3,"tool":{"name":"model-inspect","version":"0"},"input":{"path":")" + path(i) +
           R"(","key":")" + key + R"(","size_bytes":)" + std::to_string(1000 + i) + R"(},"status":")" + status +
           R"(","content":{"model_hash":)" + value(h[0]) + R"(,"set_hash":)" + value(h[1]) + R"(,"geometry":)" +
           value(h[2]) + R"(},"files":[{"path":")" + path(i) + R"(","size_bytes":)" + std::to_string(2 * (1000 + i)) +
           R"(,"found":true}]})" + "\n";
  };
  Collection made;
  std::map<std::pair<size_t, std::string>, std::vector<unsigned>> byHash;
  for (unsigned n = 0; n < count; ++n) {
    const unsigned i = static_cast<unsigned>((n * 7919ull) % count);  // every file once, shuffled
    if (i % 7 == 3) made.first += record(i, "timeout", {hex(3ull << 40), "", ""});
    made.first += record(i, "ok", hashes(i));
    if (i % 11 == 0) made.second += record(i, "crashed", {"", hex(4ull << 40), ""});
    for (size_t kind = 0; kind < 3; ++kind)
      if (!hashes(i)[kind].empty()) byHash[{kind, hashes(i)[kind]}].push_back(i);
  }
  std::vector<Expected> groups;
  for (auto& [kindHash, files] : byHash) {
    if (files.size() < 2) continue;
    std::sort(files.begin(), files.end(), [&](unsigned a, unsigned b) { return path(a) < path(b); });
    unsigned long long sum = 0, least = ~0ull;
    for (const unsigned i : files) {
      const unsigned long long bytes = (kindHash.first == 0 ? 1 : 2) * (1000ull + i);
      sum += bytes;
      least = std::min(least, bytes);
    }
    groups.push_back({sum - least, kindHash.first, kindHash.second, files});
  }
  std::sort(groups.begin(), groups.end(), [](const Expected& a, const Expected& b) {
    return a.wasted != b.wasted ? a.wasted > b.wasted : a.kind != b.kind ? a.kind < b.kind : a.hash < b.hash;
  });
  const char* kinds[] = {"bytes", "files", "geometry"};
  for (const Expected& group : groups) {
    made.json += std::string(R"({"kind":")") + kinds[group.kind] + R"(","hash":")" + group.hash + R"(","count":)" +
                 std::to_string(group.files.size()) + R"(,"wasted_bytes":)" + std::to_string(group.wasted) +
                 R"(,"files":[)";
    made.text += std::string(kinds[group.kind]) + " " + group.hash + ": " + std::to_string(group.files.size()) +
                 " files, " + std::to_string(group.wasted) + " bytes wasted\n";
    for (const unsigned i : group.files) {
      const std::string bytes = std::to_string((group.kind == 0 ? 1 : 2) * (1000ull + i));
      made.json += std::string(i == group.files[0] ? "" : ",") + R"({"path":")" + path(i) + R"(","format":")" +
                   (i % 4 < 2 ? "obj" : "ply") + R"(","size_bytes":)" + bytes + "}";
      made.text += "  " + bytes + "  " + path(i) + "\n";
    }
    made.json += "]}\n";
  }
  return made;
}

struct CollectionCase {
  const char* name;
  unsigned count;
  bool text;
  rlim_t descriptors;  // RLIMIT_NOFILE, 0: as given
};

void PrintTo(const CollectionCase& c, std::ostream* os) { *os << c.name; }

class DuplicatesOfCollection : public testing::TestWithParam<CollectionCase> {};

// Held in memory, or far more than a sort holds (16 MiB a run): about
// 500 bytes a record to sort by file (several runs), 1.1 KB under its
// hashes (several more), 0.6 KB of its groups' text (spilled too). The
// same groups either way, whatever the descriptors: a sort's runs share
// one file (the standard streams and the two the test's start leaves
// open, a record file, two spills: 7; a file a run would need a dozen).
TEST_P(DuplicatesOfCollection, SameGroupsHeldOrSpilled) {
  const CollectionCase& c = GetParam();
  ScratchDir dir;
  const Collection made = MakeCollection(c.count, 400);
  WriteFile(dir.path / "first.ndjson", made.first);
  WriteFile(dir.path / "second.ndjson", made.second);
  RunOptions options;
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  // The sanitizer's runtime makes a pipe to look at memory it checks (a
  // type's vtable): two descriptors more, or it reports its own failure.
  const rlim_t runtime = 2;
#else
  const rlim_t runtime = 0;
#endif
  if (c.descriptors != 0) options.limits = {{RLIMIT_NOFILE, c.descriptors + runtime}};
  std::vector<std::string> args{"--duplicates", "first.ndjson", "second.ndjson"};
  if (c.text) args.insert(args.end(), {"--format", "text"});
  const ToolRun run = RunTool(kTool, args, dir.path, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(SameText(run.out, c.text ? made.text : made.json));
}

INSTANTIATE_TEST_SUITE_P(Duplicates, DuplicatesOfCollection,
                         testing::Values(CollectionCase{"InMemory", 600, false, 0},
                                         CollectionCase{"InMemoryAsText", 600, true, 0},
                                         CollectionCase{"Spilled", 80000, false, 0},
                                         CollectionCase{"SpilledAsTextUnderFewDescriptors", 80000, true, 8}),
                         [](const testing::TestParamInfo<CollectionCase>& row) { return std::string(row.param.name); });

// A spill that cannot be written (a full TMPDIR: here, files may grow to
// 4 MiB and the first run is 16 MiB) refuses the run with one line, and
// nothing is written.
TEST(Duplicates, SpillThatCannotBeWrittenRefusesTheRun) {
  ScratchDir dir;
  const Collection made = MakeCollection(80000, 400);
  WriteFile(dir.path / "first.ndjson", made.first);
  WriteFile(dir.path / "second.ndjson", made.second);
  fs::create_directory(dir.path / "spills");
  RunOptions options;
  options.fileSizeLimit = rlim_t{4} << 20;
  options.environment = {"TMPDIR=" + (dir.path / "spills").string()};
  const ToolRun run = RunTool(kTool, {"--duplicates", "first.ndjson", "second.ndjson"}, dir.path, options);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "model-inspect: cannot sort the records in a temporary file in '" + (dir.path / "spills").string() +
                         "' (TMPDIR): File too large\n");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(fs::is_empty(dir.path / "spills"));
}

TEST(Duplicates, ForeignLineRefusesTheRun) {
  ScratchDir dir;
  WriteFile(dir.path / "r.ndjson", "{\"not\":\"a record\"}\n");
  const ToolRun run = RunTool(kTool, {"--duplicates", "r.ndjson"}, dir.path);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("r.ndjson"), std::string::npos) << run.err;
}

}  // namespace
