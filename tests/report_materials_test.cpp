// Material and embedded texture sections on scenes built in memory.
#include <assimp/material.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "report/report.h"
#include "scenes.h"

namespace {

// Checks the exact text that ReportMaterials and ReportEmbeddedTextures write for scenes assembled
// by hand. A test fills aiMaterial or aiTexture objects, hands them to an aiScene, runs the report
// into a MemoryStream and compares the whole output. The scene owns what it is given: its
// destructor deletes the materials and textures by count, then the arrays, so they must come from
// new and belong to one scene only. The spare slot in the materials array is never counted.
std::unique_ptr<aiScene> SceneWithMaterials(std::vector<aiMaterial*> materials) {
  auto scene = std::make_unique<aiScene>();
  scene->mNumMaterials = static_cast<unsigned>(materials.size());
  scene->mMaterials = new aiMaterial*[materials.size() + 1];
  for (size_t i = 0; i < materials.size(); ++i) scene->mMaterials[i] = materials[i];
  return scene;
}

std::string MaterialSection(const aiScene& scene) {
  MemoryStream out;
  ReportMaterials(&scene, out.file);
  return out.Text();
}

// AI_MATKEY_NAME expands to three arguments, the key and two zeros for texture type and index, so
// this call matches the one in AddText.
void AddName(aiMaterial* material, const char* name) {
  aiString value(name);
  material->AddProperty(&value, AI_MATKEY_NAME);
}

// Stores a string property even when the text spells a number, so whoever wants a float or colour
// must parse it.
void AddText(aiMaterial* material, const char* key, const char* text) {
  aiString value(text);
  material->AddProperty(&value, key, 0, 0);
}

void AddFloat(aiMaterial* material, const char* key, float value) {
  material->AddProperty(&value, 1, key, 0, 0);
}

// Expected for a material that has some property but no colour. A material with no properties at
// all stops before these lines.
constexpr const char* kNoColours =
    "D colour 0.00 0.00 0.00\n"
    "S colour 0.00 0.00 0.00\n"
    "A colour 0.00 0.00 0.00\n"
    "E colour 0.00 0.00 0.00\n"
    "T colour 0.00 0.00 0.00\n";

TEST(ReportMaterials, PrintsNothingWithoutMaterials) {
  // A fresh aiScene has a null array and a zero count; the second scene has an array but still a
  // zero count.
  aiScene noArray;
  EXPECT_EQ(MaterialSection(noArray), "");
  auto emptyArray = SceneWithMaterials({});
  EXPECT_EQ(MaterialSection(*emptyArray), "");
}

TEST(ReportMaterials, MaterialWithoutPropertiesPrintsOnlyItsCountLine) {
  auto scene = SceneWithMaterials({new aiMaterial, new aiMaterial});
  EXPECT_EQ(MaterialSection(*scene),
            "Has 2 materials\n"
            "mat 0 has 0 properties and texture: 0 0 0 0\n"
            "mat 1 has 0 properties and texture: 0 0 0 0\n");
}

TEST(ReportMaterials, TwoDiffuseAndOneOpacityTexture) {
  auto* material = new aiMaterial;
  AddName(material, "brick");
  const aiColor3D diffuse(0.8f, 0.5f, 0.25f);
  material->AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
  const aiColor4D emissive(0.125f, 0.375f, 1.0f, 0.5f);
  material->AddProperty(&emissive, 1, AI_MATKEY_COLOR_EMISSIVE);
  // The four numbers on the count line are diffuse, reflection, normals and opacity, here 2 0 0 1.
  // The eight properties are one name, two colours, three textures and two floats.
  AddTexture(material, aiTextureType_DIFFUSE, 0, "bricks.png");
  AddTexture(material, aiTextureType_OPACITY, 0, "mask.png");
  // Comes after the opacity map, so two orders can be told apart: Prop lines follow insertion,
  // while file lines are grouped by type and put dirt.png before mask.png.
  AddTexture(material, aiTextureType_DIFFUSE, 1, "dirt.png");
  AddFloat(material, "$mat.opacity", 0.5f);
  AddFloat(material, "$mat.shininess", 32.0f);
  auto scene = SceneWithMaterials({material});
  // Alpha is never printed; 0.125 and 0.375 are exact ties that round to even.
  EXPECT_EQ(MaterialSection(*scene),
            "Has 1 materials\n"
            "mat 0 has 8 properties and texture: 2 0 0 1\n"
            "Material name [brick]\n"
            "Prop 0 Key = [?mat.name]\n"
            "Prop 1 Key = [$clr.diffuse]\n"
            "Prop 2 Key = [$clr.emissive]\n"
            "Prop 3 Key = [$tex.file]\n"
            "Prop 4 Key = [$tex.file]\n"
            "Prop 5 Key = [$tex.file]\n"
            "Prop 6 Key = [$mat.opacity]\n"
            "Prop 7 Key = [$mat.shininess]\n"
            "D colour 0.80 0.50 0.25\n"
            "S colour 0.00 0.00 0.00\n"
            "A colour 0.00 0.00 0.00\n"
            "E colour 0.12 0.38 1.00\n"
            "T colour 0.00 0.00 0.00\n"
            "Opacity 0.50\n"
            "Shininess 32.00\n"
            "MTD 0 file [bricks.png]\n"
            "MTD 1 file [dirt.png]\n"
            "MTO 0 file [mask.png]\n");
}

TEST(ReportMaterials, GapInTextureIndicesPrintsEmptyPath) {
  // No name: the name line stays, empty. Indices 0 and 2 make a count of 3.
  auto* material = new aiMaterial;
  AddTexture(material, aiTextureType_NORMALS, 0, "n0.png");
  AddTexture(material, aiTextureType_NORMALS, 2, "n2.png");
  // Only index 1 is set, yet the count is 2, as the library counts up to the highest index. Slot 0
  // has no path and prints [].
  AddTexture(material, aiTextureType_REFLECTION, 1, "sky.hdr");
  auto scene = SceneWithMaterials({material});
  EXPECT_EQ(MaterialSection(*scene),
            std::string("Has 1 materials\n"
                        "mat 0 has 3 properties and texture: 0 2 3 0\n"
                        "Material name []\n"
                        "Prop 0 Key = [$tex.file]\n"
                        "Prop 1 Key = [$tex.file]\n"
                        "Prop 2 Key = [$tex.file]\n") +
                kNoColours +
                "Opacity 1.00\n"
                "Shininess 0.00\n"
                "MTR 0 file []\n"
                "MTR 1 file [sky.hdr]\n"
                "MTN 0 file [n0.png]\n"
                "MTN 1 file []\n"
                "MTN 2 file [n2.png]\n");
}

TEST(ReportMaterials, MissingScalarsPrintDefaultsNotLeftovers) {
  // The first material's values must not leak into the second one's lines.
  auto* first = new aiMaterial;
  AddFloat(first, "$mat.opacity", 0.25f);
  AddFloat(first, "$mat.shininess", 7.5f);
  auto* second = new aiMaterial;
  // The name gives this material a property. Without one it would print only its count line, and
  // values left over from the first could not show.
  AddName(second, "plain");
  auto scene = SceneWithMaterials({first, second});
  EXPECT_EQ(MaterialSection(*scene),
            std::string("Has 2 materials\n"
                        "mat 0 has 2 properties and texture: 0 0 0 0\n"
                        "Material name []\n"
                        "Prop 0 Key = [$mat.opacity]\n"
                        "Prop 1 Key = [$mat.shininess]\n") +
                kNoColours +
                "Opacity 0.25\n"
                "Shininess 7.50\n"
                "mat 1 has 1 properties and texture: 0 0 0 0\n"
                "Material name [plain]\n"
                "Prop 0 Key = [?mat.name]\n" +
                kNoColours +
                "Opacity 1.00\n"
                "Shininess 0.00\n");
}

TEST(ReportMaterials, TextValuesThatAreNotNumbersPrintDefaults) {
  auto* material = new aiMaterial;
  AddText(material, "$clr.diffuse", "reddish");
  // The library reads only one number from text and calls a colour of one
  // number a failure, after it has stored that number: it must not show.
  AddText(material, "$clr.specular", "0.75");
  // Falls back to 1.00, the default for a missing opacity, not to zero. The shininess text below
  // does spell a number and is accepted as 2.50.
  AddText(material, "$mat.opacity", "half");
  AddText(material, "$mat.shininess", "2.5");
  auto scene = SceneWithMaterials({material, new aiMaterial});
  EXPECT_EQ(MaterialSection(*scene),
            "Has 2 materials\n"
            "mat 0 has 4 properties and texture: 0 0 0 0\n"
            "Material name []\n"
            "Prop 0 Key = [$clr.diffuse]\n"
            "Prop 1 Key = [$clr.specular]\n"
            "Prop 2 Key = [$mat.opacity]\n"
            "Prop 3 Key = [$mat.shininess]\n"
            "D colour 0.00 0.00 0.00\n"
            "S colour 0.00 0.00 0.00\n"
            "A colour 0.00 0.00 0.00\n"
            "E colour 0.00 0.00 0.00\n"
            "T colour 0.00 0.00 0.00\n"
            "Opacity 1.00\n"
            "Shininess 2.50\n"
            "mat 1 has 0 properties and texture: 0 0 0 0\n");
}

TEST(ReportEmbeddedTextures, OneLinePerTextureAsStored) {
  aiScene scene;
  scene.mNumTextures = 2;
  scene.mTextures = new aiTexture*[2];
  scene.mTextures[0] = new aiTexture;
  scene.mTextures[0]->mWidth = 1234;  // compressed: width is the byte size
  // A height of zero marks the compressed form. pcData stays null, so the sizes must be printed
  // without touching the data.
  scene.mTextures[0]->mHeight = 0;
  scene.mTextures[1] = new aiTexture;
  scene.mTextures[1]->mWidth = 4;
  scene.mTextures[1]->mHeight = 2;
  scene.mTextures[1]->pcData = new aiTexel[8];
  MemoryStream out;
  ReportEmbeddedTextures(&scene, out.file);
  EXPECT_EQ(out.Text(),
            "Has 2 embedded textures\n"
            "Tex 0 W=1234 H=0\n"
            "Tex 1 W=4 H=2\n");
}

TEST(ReportEmbeddedTextures, PrintsNothingWithoutTextures) {
  aiScene scene;
  // The one slot is never set, so the count must decide: reading the slot would follow an
  // uninitialised pointer. The destructor goes by the count too and frees only the array.
  scene.mTextures = new aiTexture*[1];
  MemoryStream out;
  ReportEmbeddedTextures(&scene, out.file);
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
