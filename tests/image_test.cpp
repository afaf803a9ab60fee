// Image facts from headers alone, of files made byte by byte here.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "content/image.h"
#include "run_tool.h"

namespace {

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string Le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A PNG's signature and IHDR chunk: width, height, 8 bits, `colourType`
// (2 RGB, 6 RGBA), and a CRC the header reader does not check.
std::string Png(uint32_t width, uint32_t height, char colourType) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + "IHDR" + Be32(width) + Be32(height) + '\x08' + colourType +
         std::string(3, '\0') + Be32(0);
}

// A JPEG's start, then a baseline frame: 8 bits, height, width, 3 components.
std::string Jpeg(uint16_t width, uint16_t height) {
  std::string frame = std::string("\xff\xd8\xff\xc0", 4) + '\0' + '\x11' + '\x08' + static_cast<char>(height >> 8) +
                      static_cast<char>(height) + static_cast<char>(width >> 8) + static_cast<char>(width) + '\x03';
  for (char id = 1; id <= 3; ++id) frame += std::string{id, '\x11', '\0'};
  return frame + std::string(64, '\0');
}

// A BMP: file header, then a 40-byte info header, 24 bits a pixel.
std::string Bmp(uint32_t width, uint32_t height) {
  return "BM" + Le32(54 + width * height * 3) + Le32(0) + Le32(54) + Le32(40) + Le32(width) + Le32(height) + Le16(1) +
         Le16(24) + Le32(0) + Le32(0) + Le32(0) + Le32(0) + Le32(0) + Le32(0);
}

// A DDS of `fourCC` (block-compressed) or of uncompressed RGBA, 32 bits.
std::string Dds(uint32_t width, uint32_t height, const std::string& fourCC) {
  std::string header = "DDS " + Le32(124) + Le32(0x1007) + Le32(height) + Le32(width) + Le32(0) + Le32(0) + Le32(1) +
                       std::string(44, '\0');
  const bool compressed = !fourCC.empty();
  header += Le32(32) + Le32(compressed ? 0x4 : 0x41) + (compressed ? fourCC : std::string(4, '\0')) +
            Le32(compressed ? 0 : 32) + std::string(16, '\0');
  return header + std::string(20, '\0');
}

// A KTX2 header: the mark, the Vulkan format, width and height.
std::string Ktx2(uint32_t vkFormat, uint32_t width, uint32_t height) {
  return std::string("\xabKTX 20\xbb\r\n\x1a\n", 12) + Le32(vkFormat) + Le32(1) + Le32(width) + Le32(height) +
         Le32(0) + Le32(0) + Le32(1) + Le32(1) + Le32(0) + std::string(32, '\0');
}

struct ImageCase {
  const char* name;
  std::string bytes;
  std::string file;
  const char* format;
  int width, height, channels;
  unsigned long long gpuBytes;  // width x height x bytes a pixel, and a third more
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class Image : public ::testing::TestWithParam<ImageCase> {};

TEST_P(Image, FactsFromTheHeader) {
  const ImageCase& c = GetParam();
  ImageFacts facts;
  std::string why;
  ASSERT_TRUE(ReadImageFacts(c.bytes, c.file, facts, why)) << why;
  EXPECT_EQ(facts.format, c.format);
  EXPECT_EQ(facts.width, c.width);
  EXPECT_EQ(facts.height, c.height);
  EXPECT_EQ(facts.channels, c.channels);
  EXPECT_EQ(facts.gpuBytes, c.gpuBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Content, Image,
    ::testing::Values(ImageCase{"PngRgb", Png(4, 2, 2), "a.png", "png", 4, 2, 3, 32 + 10},  // 4 bytes a pixel
                      ImageCase{"PngRgba", Png(300, 200, 6), "a.png", "png", 300, 200, 4, 240000 + 80000},
                      ImageCase{"Jpeg", Jpeg(640, 480), "a.jpg", "jpeg", 640, 480, 3, 1228800 + 409600},
                      ImageCase{"Bmp", Bmp(16, 8), "a.bmp", "bmp", 16, 8, 3, 512 + 170},
                      // BC1: 4 bits a pixel; BC3: 8.
                      ImageCase{"DdsDxt1", Dds(64, 32, "DXT1"), "a.dds", "dds", 64, 32, 3, 1024 + 341},
                      ImageCase{"DdsDxt5", Dds(64, 32, "DXT5"), "a.dds", "dds", 64, 32, 4, 2048 + 682},
                      ImageCase{"DdsRgba", Dds(8, 8, ""), "a.dds", "dds", 8, 8, 4, 256 + 85},
                      // R8G8B8A8_UNORM (37); BC7 (145); Basis Universal (0), taken as BC7;
                      // each with the one level its header gives, so no third more.
                      ImageCase{"Ktx2Rgba", Ktx2(37, 16, 8), "a.ktx2", "ktx2", 16, 8, 4, 512},
                      ImageCase{"Ktx2Bc7", Ktx2(145, 256, 256), "a.ktx2", "ktx2", 256, 256, 4, 65536},
                      ImageCase{"Ktx2Basis", Ktx2(0, 256, 256), "a.ktx2", "ktx2", 256, 256, 4, 65536}),
    [](const ::testing::TestParamInfo<ImageCase>& param) { return std::string(param.param.name); });

// A header cut short, or one that is no image: false and why, no crash.
TEST(Image, BadHeadersSayWhy) {
  const std::string png = Png(4, 2, 2);
  const struct {
    std::string bytes, file, said;
  } cases[] = {
      {png.substr(0, 12), "a.png", "its png header cannot be read"},
      {Dds(64, 32, "DXT1").substr(0, 100), "a.dds", "its DDS header is cut short or not 124 bytes"},
      {Ktx2(37, 16, 8).substr(0, 30), "a.ktx2", "its KTX2 header is cut short"},
      {Png(0, 2, 2), "a.png", "its png header cannot be read"},
      {"plain text", "a.png", "it is no image of a format read here"},
      {"", "a.png", "it is no image of a format read here"},
  };
  for (const auto& c : cases) {
    ImageFacts facts;
    std::string why;
    EXPECT_FALSE(ReadImageFacts(c.bytes, c.file, facts, why)) << c.said;
    EXPECT_EQ(why.rfind(c.said, 0), 0u) << why;
  }
}

// A record's texture facts: each file its materials name, read once however
// many name it, and the scene's totals; a header cut short is a warning.
TEST(TextureFacts, InTheRecord) {
  using nlohmann::json;
  ScratchDir dir;
  WriteFile(dir.path / "m.obj",
            "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl a\nf 1 2 3\nusemtl b\nf 1 3 2\n");
  WriteFile(dir.path / "m.mtl",
            "newmtl a\nmap_Kd c.png\nmap_Ks s.jpg\nmap_bump n.dds\nmap_d o.ktx2\nmap_Ke cut.png\n"
            "newmtl b\nmap_Kd c.png\n");
  WriteFile(dir.path / "c.png", Png(300, 200, 6));
  WriteFile(dir.path / "s.jpg", Jpeg(640, 480));
  WriteFile(dir.path / "n.dds", Dds(64, 32, "DXT1"));
  WriteFile(dir.path / "o.ktx2", Ktx2(145, 256, 256));
  WriteFile(dir.path / "cut.png", Png(300, 200, 6).substr(0, 12));
  const ToolRun run = RunTool(kTool, {"--format", "json", "--no-timing", "m.obj"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  const json record = json::parse(run.out);
  std::map<std::string, json> images;
  for (const json& material : record["materials"])
    for (const json& texture : material["textures"]) images[texture["path"]] = texture["image"];
  const auto image = [](const char* format, int width, int height, int channels, unsigned long long gpu) {
    return json({{"format", format},
                 {"pixels", {{"width", width}, {"height", height}}},
                 {"channels", channels},
                 {"gpu_bytes", gpu}});
  };
  EXPECT_EQ(images["c.png"], image("png", 300, 200, 4, 320000));  // 240,000 bytes and 80,000 for the mips
  EXPECT_EQ(images["s.jpg"], image("jpeg", 640, 480, 3, 1638400));
  EXPECT_EQ(images["n.dds"], image("dds", 64, 32, 3, 1365));
  EXPECT_EQ(images["o.ktx2"], image("ktx2", 256, 256, 4, 65536));  // one level, as its header says
  EXPECT_EQ(images["cut.png"], nullptr);
  // Four files counted (c.png once): 60,000 + 307,200 + 2,048 + 65,536
  // pixels; 320,000 + 1,638,400 + 1,365 + 65,536 bytes.
  EXPECT_EQ(record["scene"]["textures"], json({{"count", 4}, {"pixels", 434784}, {"gpu_bytes", 2025301}}));
  unsigned unreadable = 0;
  for (const json& warning : record["warnings"])
    if (warning["code"] == "TEXTURE_UNREADABLE") {
      ++unreadable;
      EXPECT_EQ(warning["message"].get<std::string>().rfind("texture 'cut.png' (emissive 0) is no image read here: its png header cannot be read", 0), 0u)
          << warning;
    }
  EXPECT_EQ(unreadable, 1u);
}

// An embedded PNG: its pixels from its header, its bytes kept apart.
TEST(TextureFacts, OfAnEmbeddedPng) {
  using nlohmann::json;
  const ToolRun run = RunTool(kTool, {"--format", "json", Fixture("embedded_texture.gltf")}, kFixtures);
  ASSERT_EQ(run.status, 0) << run.err;
  const json record = json::parse(run.out);
  // A 1 x 1 RGB PNG of 69 bytes (92 base64 characters): 4 bytes and 1 for its mip.
  const json png = {{"format", "png"}, {"pixels", {{"width", 1}, {"height", 1}}}, {"channels", 3}, {"gpu_bytes", 5}};
  EXPECT_EQ(record["embedded_textures"],
            json::array({{{"index", 0}, {"format_hint", "png"}, {"bytes", 69}, {"image", png}}}));
  EXPECT_EQ(record["scene"]["textures"], json({{"count", 1}, {"pixels", 1}, {"gpu_bytes", 5}}));
}

}  // namespace
