// Readers that keep state between files: a small file of each format read
// twice in one process must give the same record twice, unless its reader
// is on the list of those that keep state, whose files batch workers read
// each in a process of its own.
#include <assimp/Importer.hpp>
#include <gtest/gtest.h>

#include <string>

#include "batch/batch.h"
#include "batch_check.h"
#include "settings.h"
#include "record_run.h"
#include "run_tool.h"

#if defined(MODEL_INSPECT_TEST_SANITIZED)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// One row of the table and the parameter of one test: the bytes are written under the name into a
// scratch folder and read from there twice. The name also becomes part of the test's name, so no
// two rows may share one.
struct SmallModel {
  const char* name;  // its file name: the extension picks the reader
  // A std::string holds NUL bytes, but one made from a plain literal stops at the first of them. A
  // binary model therefore has to be built by length, as BinaryStl does.
  std::string bytes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SmallModel. Without it the parameter would be printed as raw object bytes.
void PrintTo(const SmallModel& model, std::ostream* os) { *os << model.name; }

// 80 header bytes, a count of 1, then a normal, three corners and 2 spare bytes.
std::string BinaryStl() {
  // Blanks keep the header from beginning with "solid", the word that opens a text STL.
  std::string bytes(80, ' ');
  // Copies the four bytes as they lie in memory, which matches STL's little-endian order on a
  // little-endian machine only.
  const auto put = [&bytes](uint32_t value) { bytes.append(reinterpret_cast<const char*>(&value), 4); };
  put(1);
  // The normal (0,0,1) comes first, then the corners (0,0,0), (1,0,0) and (0,1,0), which run
  // counter-clockwise as seen from the normal's side. Twelve floats make 48 bytes.
  const float numbers[12] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};
  for (float number : numbers) bytes.append(reinterpret_cast<const char*>(&number), 4);
  // The spare bytes complete the 50 bytes of a triangle, so the file has 80 + 4 + 50 = 134. The
  // count is given because a literal "\0\0" would add nothing.
  return bytes + std::string(2, '\0');
}

// Each row must import with status "ok". A row whose reader is on the list must also bring out the
// state that reader keeps, or its two records come out equal and the test fails; hence the nodes
// without names in some rows.
const SmallModel kModels[] = {
    {"t.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"},
    {"t.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"},
    {"t.stl", "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
              "endloop\nendfacet\nendsolid t\n"},
    {"binary.stl", BinaryStl()},
    {"t.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
              "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"},
    {"t.nff", "NFF\nversion 3.0\nviewpos 0 0 -10\nviewdir 0 0 1\np 3\n0 0 0\n1 0 0\n0 1 0\n"},
    {"t.raw", "0 0 0 1 0 0 0 1 0\n"},
    {"t.ac", "AC3Db\nMATERIAL \"\" rgb 1 1 1  amb 0.2 0.2 0.2  emis 0 0 0  spec 0.5 0.5 0.5  shi 10  trans 0\n"
             "OBJECT world\nkids 1\nOBJECT poly\nnumvert 3\n0 0 0\n1 0 0\n0 1 0\nnumsurf 1\nSURF 0x10\nmat 0\n"
             "refs 3\n0 0 0\n1 0 0\n2 0 0\nkids 0\n"},
    {"t.x", "xof 0302txt 0064\nFrame {\nMesh {\n3;\n0.0;0.0;0.0;,\n1.0;0.0;0.0;,\n0.0;1.0;0.0;;\n1;\n3;0,1,2;;\n}\n"
            "}\nMesh {\n3;\n0.0;0.0;0.0;,\n1.0;0.0;0.0;,\n0.0;1.0;0.0;;\n1;\n3;0,1,2;;\n}\n"},
    {"t.smd", "version 1\nnodes\n0 \"root\" -1\nend\nskeleton\ntime 0\n0 0 0 0 0 0 0\nend\ntriangles\nmat\n"
              "0 0 0 0 0 0 1 0 0\n0 1 0 0 0 0 1 1 0\n0 0 1 0 0 0 1 0 1\nend\n"},
    {"t.ase", "*3DSMAX_ASCIIEXPORT 200\n*GEOMOBJECT {\n*NODE_NAME \"t\"\n*MESH {\n*MESH_NUMVERTEX 3\n"
              "*MESH_NUMFACES 1\n*MESH_VERTEX_LIST {\n*MESH_VERTEX 0 0 0 0\n*MESH_VERTEX 1 1 0 0\n"
              "*MESH_VERTEX 2 0 1 0\n}\n*MESH_FACE_LIST {\n*MESH_FACE 0: A: 0 B: 1 C: 2\n}\n}\n}\n"},
    // Two nodes without names.
    {"t.dae", R"(<?xml version="1.0"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
<library_geometries><geometry id="g"><mesh>
<source id="p"><float_array id="pa" count="9">0 0 0 1 0 0 0 1 0</float_array>
<technique_common><accessor source="#pa" count="3" stride="3"><param name="X" type="float"/>
<param name="Y" type="float"/><param name="Z" type="float"/></accessor></technique_common></source>
<vertices id="v"><input semantic="POSITION" source="#p"/></vertices>
<triangles count="1"><input semantic="VERTEX" source="#v" offset="0"/><p>0 1 2</p></triangles>
</mesh></geometry></library_geometries>
<library_visual_scenes><visual_scene id="s"><node><instance_geometry url="#g"/></node><node/></visual_scene>
</library_visual_scenes><scene><instance_visual_scene url="#s"/></scene></COLLADA>
)"},
    // A node without a name, an unnamed material; the triangle is in base64.
    {"t.gltf", R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0,1]}],"nodes":[{"mesh":0},{}],
"meshes":[{"primitives":[{"attributes":{"POSITION":0},"material":0}]}],
"accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}],
"bufferViews":[{"buffer":0,"byteLength":36}],"materials":[{}],
"buffers":[{"byteLength":36,"uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}]}
)"},
    {"t.amf", R"(<?xml version="1.0" encoding="UTF-8"?>
<amf unit="millimeter"><object id="0"><mesh><vertices>
<vertex><coordinates><x>0</x><y>0</y><z>0</z></coordinates></vertex>
<vertex><coordinates><x>1</x><y>0</y><z>0</z></coordinates></vertex>
<vertex><coordinates><x>0</x><y>1</y><z>0</z></coordinates></vertex>
</vertices><volume><triangle><v1>0</v1><v2>1</v2><v3>2</v3></triangle></volume></mesh></object></amf>
)"},
    {"t.mesh.xml", R"(<?xml version="1.0"?>
<mesh><submeshes><submesh material="m" usesharedvertices="false" use32bitindexes="false"
operationtype="triangle_list"><faces count="1"><face v1="0" v2="1" v3="2" /></faces>
<geometry vertexcount="3"><vertexbuffer positions="true"><vertex><position x="0" y="0" z="0" /></vertex>
<vertex><position x="1" y="0" z="0" /></vertex><vertex><position x="0" y="1" z="0" /></vertex>
</vertexbuffer></geometry></submesh></submeshes></mesh>
)"},
    {"t.md5mesh", "MD5Version 10\ncommandline \"\"\nnumJoints 1\nnumMeshes 1\njoints {\n\"root\" -1 ( 0 0 0 ) ( 0 0 0 )\n"
                  "}\nmesh {\nshader \"m\"\nnumverts 3\nvert 0 ( 0 0 ) 0 1\nvert 1 ( 1 0 ) 1 1\nvert 2 ( 0 1 ) 2 1\n"
                  "numtris 1\ntri 0 0 1 2\nnumweights 3\nweight 0 0 1.0 ( 0 0 0 )\nweight 1 0 1.0 ( 1 0 0 )\n"
                  "weight 2 0 1.0 ( 0 1 0 )\n}\n"},
    {"t.fbx", "; FBX 7.3.0 project file\nFBXHeaderExtension:  {\n FBXHeaderVersion: 1003\n FBXVersion: 7300\n}\n"
              "Objects:  {\n Geometry: 1, \"Geometry::\", \"Mesh\" {\n  Vertices: *9 {\n   a: 0,0,0,1,0,0,0,1,0\n  }\n"
              "  PolygonVertexIndex: *3 {\n   a: 0,1,-3\n  }\n }\n Model: 2, \"Model::t\", \"Mesh\" {\n }\n}\n"
              "Connections:  {\n C: \"OO\",1,2\n C: \"OO\",2,0\n}\n"},
    {"t.cob", "Caligari V00.01ALH             \nPolH V0.08 Id 1 Parent 0 Size 00000000\nName t\ncenter 0 0 0\n"
              "x axis 1 0 0\ny axis 0 1 0\nz axis 0 0 1\nTransform\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n"
              "World Vertices 3\n0 0 0\n1 0 0\n0 1 0\nTexture Vertices 1\n0 0\nFaces 1\nFace verts 3 flags 0 mat 0\n"
              "<0,0> <1,0> <2,0>\nEND V1.00 Id 0 Parent 0 Size 0\n"},
    {"t.3mf", OneTriangleThreeMf(false)},
    // An unnamed node: the reader names it from a counter of the process.
    {"t.irr", "<node type=\"empty\"></node>\n"},
};

// Imports in the test's own process, with a new importer for each call, so whatever one read
// leaves to the next lies outside the importer. The reader's name comes back through `reader`.
Json RecordInThisProcess(const std::string& path, std::string& reader) {
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  // Some of the library's readers (X, the Irrlicht scene) leak what they
  // allocate; a worker's process ends after its files, this one does not.
  __lsan_disable();
#endif
  RecordSettings settings;
  // Measured seconds differ from run to run and would make any two records unequal.
  settings.timing = false;
  ModelFiles files;
  files.model = path;
  Json record;
  {
    // The inner block destroys the importer before leak checking resumes, while the record,
    // declared outside, outlives it.
    Assimp::Importer importer;
    int logError = 0;
    record = ImportAndRecord(settings, files, importer, nullptr, logError, &reader);
  }
#if defined(MODEL_INSPECT_TEST_SANITIZED)
  // Pairs with the disable above: the calls nest by a count kept for each thread, so one without
  // the other would upset the leak check of later code.
  __lsan_enable();
#endif
  return record;
}

class ReaderState : public testing::TestWithParam<SmallModel> {};

TEST_P(ReaderState, RecordsDifferInOneProcessOnlyForReadersOnTheList) {
  ScratchDir dir;
  // Both reads use this one path, because a record contains the path of its input and two copies
  // of the file would differ by that alone.
  const std::string path = (dir.path / GetParam().name).string();
  WriteFile(path, GetParam().bytes);
  std::string reader, again;
  // First of this test, not necessarily of the process: when all rows run together, an earlier one
  // may have used the same reader, as with the two .stl files. A counter still shows, since it
  // moves on between any two reads.
  const Json first = RecordInThisProcess(path, reader);
  const Json second = RecordInThisProcess(path, again);
  // Two failed imports could give equal records and pass for a reader without state, so the test
  // stops here.
  ASSERT_EQ(first["status"], "ok") << first.dump();
  ASSERT_FALSE(reader.empty());
  // The list is asked about one name only, so both reads must have gone to the same reader.
  EXPECT_EQ(again, reader);
  // Checks both ways: records that differ fail for a reader not on the list, and equal records
  // fail for one that is on it.
  EXPECT_EQ(first != second, ReaderKeepsState(reader))
      << reader << (first != second ? " gives another record the second time: " : " gives the same record twice: ")
      << first.dump() << "\n" << second.dump();
}

INSTANTIATE_TEST_SUITE_P(OneFileOfEachFormat, ReaderState, testing::ValuesIn(kModels),
                         [](const testing::TestParamInfo<SmallModel>& row) {
                           std::string name = row.param.name;
                           // GoogleTest takes only letters, digits and underscores in these names:
                           // "t.mesh.xml" becomes "t_mesh_xml". Any other character in a file name
                           // would need replacing here too.
                           for (char& c : name)
                             if (c == '.') c = '_';
                           return name;
                         });

}  // namespace
