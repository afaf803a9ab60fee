// Mesh section: the node walk on the console, vertex and face listings in the log.
#include <assimp/scene.h>

#include <vector>

#include "report/log_writer.h"
#include "report/report.h"

namespace {

void WriteVector(char*& out, const char* open, const aiVector3D& v) {
  out = CopyText(out, open, std::strlen(open));
  out = FormatFixed2(out, v.x);
  *out++ = ' ';
  out = FormatFixed2(out, v.y);
  *out++ = ' ';
  out = FormatFixed2(out, v.z);
  *out++ = ')';
}

void WriteVertexLines(LogWriter& log, const aiMesh& mesh, bool withUv) {
  const aiVector3D* uvs = mesh.mTextureCoords[0];
  for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
    char* out = ReserveLog(log, LogWriter::kLineRoom);
    out = CopyText(out, "V=");
    out = FormatUnsigned(out, v);
    WriteVector(out, "\t (", mesh.mVertices[v]);
    if (mesh.mNormals != nullptr) WriteVector(out, "\t N (", mesh.mNormals[v]);
    if (withUv) WriteVector(out, " \t\t UV (", uvs[v]);
    *out++ = '\n';
    CommitLog(log, out);
  }
}

// Room for a face line's head (two numbers and four characters) and for one
// more index with its blank, each with the line end that may follow it.
constexpr size_t kFaceHeadRoom = 2 * 10 + 4 + 1 + kFormatSlack;
constexpr size_t kFaceIndexRoom = 1 + 10 + 1 + kFormatSlack;

void WriteFaceLines(LogWriter& log, const aiMesh& mesh) {
  for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
    const aiFace& face = mesh.mFaces[f];
    const unsigned indexCount = face.mIndices != nullptr ? face.mNumIndices : 0;
    char* out = ReserveLog(log, kFaceHeadRoom);
    out = FormatUnsigned(out, f);
    out = CopyText(out, " [");
    out = FormatUnsigned(out, face.mNumIndices);
    out = CopyText(out, "] ");
    for (unsigned i = 0; i < indexCount; ++i) {
      // A polygon's line may be longer than the buffer: room is made per index.
      CommitLog(log, out);
      out = ReserveLog(log, kFaceIndexRoom);
      *out++ = ' ';
      out = FormatUnsigned(out, face.mIndices[i]);
    }
    *out++ = '\n';
    CommitLog(log, out);
  }
}

void PrintFeatureWords(const aiMesh& mesh, unsigned uvComponents, FILE* out) {
  const bool hasVertices = mesh.mNumVertices > 0;
  if (mesh.mFaces != nullptr && mesh.mNumFaces > 0) std::fputs(" Faces", out);
  if (mesh.mNormals != nullptr && hasVertices) std::fputs(" Normals", out);
  if (mesh.mTextureCoords[0] != nullptr && hasVertices)
    std::fprintf(out, " TextureCoords=%u", uvComponents);
  if (mesh.mColors[0] != nullptr && hasVertices) std::fputs(" VertexColors", out);
  if (mesh.mVertices != nullptr && hasVertices) std::fputs(" Positions", out);
  if (mesh.mBones != nullptr && mesh.mNumBones > 0) std::fputs(" Bones", out);
  std::fputc('\n', out);
}

// Summary line on the console; head line, vertices and faces in the log.
void ReportMesh(LogWriter& log, unsigned m, const aiMesh* const* meshes, FILE* out) {
  const aiMesh& mesh = *meshes[m];
  std::fprintf(out, "Mesh %u [%s] V=%u F=%u Mat=%u Has:", m, mesh.mName.C_Str(),
               mesh.mNumVertices, mesh.mNumFaces, mesh.mMaterialIndex);
  WriteFormat(log, "Mesh %u [%s] V=%u F=%u Mat=%u Has:", m, mesh.mName.C_Str(),
              mesh.mNumVertices, mesh.mNumFaces, mesh.mMaterialIndex);
  const bool hasUvs = mesh.mTextureCoords[0] != nullptr;
  const unsigned uvComponents = hasUvs ? mesh.mNumUVComponents[0] : 0;
  PrintFeatureWords(mesh, uvComponents, out);
  if (log.file == nullptr) return;
  // The head line has no line end of its own in the log: whatever follows
  // continues it. A listing needs its array; a count alone is not enough.
  if (mesh.mNumVertices > 0 && mesh.mVertices != nullptr) {
    WriteFormat(log, "Vertices\n");
    WriteVertexLines(log, mesh, hasUvs && uvComponents > 1);
  }
  if (mesh.mNumFaces > 0 && mesh.mFaces != nullptr) {
    WriteFormat(log, "Faces\n");
    WriteFaceLines(log, mesh);
  }
}

void PrintTransformRow(ai_real a, ai_real b, ai_real c, ai_real d, FILE* out) {
  std::fprintf(out, "%f %f %f %f\n", double(a), double(b), double(c), double(d));
}

void PrintTransform(const aiMatrix4x4& t, FILE* out) {
  PrintTransformRow(t.a1, t.a2, t.a3, t.a4, out);
  PrintTransformRow(t.b1, t.b2, t.b3, t.b4, out);
  PrintTransformRow(t.c1, t.c2, t.c3, t.c4, out);
  PrintTransformRow(t.d1, t.d2, t.d3, t.d4, out);
}

// One node's own lines; the walk below takes care of its children.
// A mesh index the scene does not have gets a console line and no listing.
void ReportNode(const aiNode& node, const aiScene& scene, LogWriter& log, FILE* out) {
  std::fprintf(out, "Node [%s] With %u meshes\n", node.mName.C_Str(), node.mNumMeshes);
  if (node.mMeshes == nullptr) return;
  for (unsigned i = 0; i < node.mNumMeshes; ++i) {
    const unsigned m = node.mMeshes[i];
    std::fprintf(out, "Mesh %u\nTransform\n", m);
    PrintTransform(node.mTransformation, out);
    if (m < scene.mNumMeshes && scene.mMeshes[m] != nullptr)
      ReportMesh(log, m, scene.mMeshes, out);
    else
      std::fprintf(out, "Mesh %u missing\n", m);
  }
}

// Depth first, pre-order, children in array order, without recursion so
// that no tree is too deep for the stack.
void WalkNodes(const aiNode& root, const aiScene& scene, LogWriter& log, FILE* out) {
  std::vector<const aiNode*> pending{&root};
  while (!pending.empty()) {
    const aiNode* node = pending.back();
    pending.pop_back();
    ReportNode(*node, scene, log, out);
    if (node->mChildren == nullptr) continue;
    for (unsigned c = node->mNumChildren; c-- > 0;) {
      if (node->mChildren[c] != nullptr) pending.push_back(node->mChildren[c]);
    }
  }
}

}  // namespace

int ReportMeshes(const aiScene* scene, FILE* log, FILE* out) {
  if (scene->mMeshes == nullptr || scene->mNumMeshes == 0) return 0;
  std::fprintf(out, "Has %u meshes\n", scene->mNumMeshes);
  LogWriter writer(log);
  WriteFormat(writer, "Has %u meshes\n", scene->mNumMeshes);
  if (scene->mRootNode != nullptr) WalkNodes(*scene->mRootNode, *scene, writer, out);
  FlushLog(writer);
  return writer.error;
}
