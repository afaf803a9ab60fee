// Image facts from headers alone, of files made byte by byte here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

// The image facts of each texture a record's materials name, by its path.
std::map<std::string, nlohmann::json> ImagesOf(const nlohmann::json& record) {
  std::map<std::string, nlohmann::json> images;
  for (const nlohmann::json& material : record["materials"])
    for (const nlohmann::json& texture : material["textures"]) images[texture["path"]] = texture["image"];
  return images;
}

// Image facts as the record writes them.
nlohmann::json ImageJson(const char* format, int width, int height, int channels, unsigned long long gpu) {
  return {{"format", format}, {"pixels", {{"width", width}, {"height", height}}}, {"channels", channels}, {"gpu_bytes", gpu}};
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
  std::map<std::string, json> images = ImagesOf(record);
  EXPECT_EQ(images["c.png"], ImageJson("png", 300, 200, 4, 320000));  // 240,000 bytes and 80,000 for the mips
  EXPECT_EQ(images["s.jpg"], ImageJson("jpeg", 640, 480, 3, 1638400));
  EXPECT_EQ(images["n.dds"], ImageJson("dds", 64, 32, 3, 1365));
  EXPECT_EQ(images["o.ktx2"], ImageJson("ktx2", 256, 256, 4, 65536));  // one level, as its header says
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

std::string Be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A PNG chunk with a CRC the header reader does not check.
std::string Chunk(const char* type, const std::string& data) {
  return Be32(static_cast<uint32_t>(data.size())) + type + data + Be32(0);
}

// A JPEG segment: its marker and its length, which counts itself.
std::string Segment(unsigned char code, const std::string& data) {
  return std::string{'\xff', static_cast<char>(code)} + Be16(static_cast<uint32_t>(data.size() + 2)) + data;
}

// A JPEG's start, `before`, then a frame header of `frame` (baseline
// 0xc0, progressive 0xc2) of `components`, and its end.
std::string JpegOf(uint16_t width, uint16_t height, int components, const std::string& before = "",
                   unsigned char frame = 0xc0) {
  std::string body = '\x08' + Be16(height) + Be16(width) + static_cast<char>(components);
  for (int id = 1; id <= components; ++id) body += std::string{static_cast<char>(id), '\x11', '\0'};
  return std::string("\xff\xd8", 2) + before + Segment(frame, body) + std::string("\xff\xd9", 2);
}

// A GIF89a of 7 x 5 with a two-colour global table, `blocks`, then the
// first image's descriptor, its data and the trailer.
std::string Gif(const std::string& blocks) {
  return "GIF89a" + Le16(7) + Le16(5) + std::string("\x80\0\0", 3) + std::string(6, '\0') + blocks + ',' +
         std::string(4, '\0') + Le16(7) + Le16(5) + std::string("\0\x02\x01\x44\0;", 6);
}
// A graphic control extension, with the transparent index set or not.
std::string Gce(bool transparent) {
  return std::string("\x21\xf9\x04", 3) + static_cast<char>(transparent ? 1 : 0) + std::string(4, '\0');
}
const std::string kLoopExtension = std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\0\0\0", 19);

// A PSD's header and an empty colour mode section.
std::string Psd(uint32_t width, uint32_t height, uint32_t channels, uint32_t mode, uint32_t version = 1,
                uint32_t depth = 8) {
  return "8BPS" + Be16(version) + std::string(6, '\0') + Be16(channels) + Be32(height) + Be32(width) + Be16(depth) +
         Be16(mode) + Be32(0);
}

uint32_t Code(const char* text) {
  return static_cast<uint32_t>(text[0]) | static_cast<uint32_t>(text[1]) << 8 | static_cast<uint32_t>(text[2]) << 16 |
         static_cast<uint32_t>(text[3]) << 24;
}
constexpr uint32_t kFourCc = 0x4, kRgb = 0x40, kRgba = 0x41, kCube = 0xfe00, kVolume = 0x200000;

// A DDS of `levels` (0: the header's count flag unset), a pixel format of
// `pixelFlags`, `code` and `bits`, `caps2`, and `depth`.
std::string DdsOf(uint32_t width, uint32_t height, uint32_t levels, uint32_t pixelFlags, uint32_t code, uint32_t bits,
                  uint32_t caps2 = 0, uint32_t depth = 0) {
  return "DDS " + Le32(124) + Le32(0x1007 | (levels != 0 ? 0x20000 : 0)) + Le32(height) + Le32(width) + Le32(0) +
         Le32(depth) + Le32(levels) + std::string(44, '\0') + Le32(32) + Le32(pixelFlags) + Le32(code) + Le32(bits) +
         std::string(16, '\0') + Le32(0x1000) + Le32(caps2) + std::string(12, '\0');
}
// A DDS whose DX10 header gives `dxgi`, its misc flags (4: a cube) and array size.
std::string DdsDx10(uint32_t width, uint32_t height, uint32_t levels, uint32_t dxgi, uint32_t misc, uint32_t arraySize) {
  return DdsOf(width, height, levels, kFourCc, Code("DX10"), 0) + Le32(dxgi) + Le32(3) + Le32(misc) + Le32(arraySize) +
         Le32(0);
}

// A KTX2 header of every field the reader takes, and an empty index.
std::string Ktx2Of(uint32_t vkFormat, uint32_t width, uint32_t height, uint32_t levels, uint32_t faces = 1,
                   uint32_t layers = 0) {
  return std::string("\xabKTX 20\xbb\r\n\x1a\n", 12) + Le32(vkFormat) + Le32(1) + Le32(width) + Le32(height) +
         Le32(0) + Le32(layers) + Le32(faces) + Le32(levels) + Le32(0) + std::string(32, '\0');
}

// Each format family of the README's table. Where no level count is
// given, gpu_bytes is the first level and a third more; otherwise each
// level's blocks (rounded up) times the block's bytes, summed, times faces
// and layers.
std::vector<ImageCase> FormatCases() {
  const std::string plte = Chunk("PLTE", std::string(6, '\x7f'));
  return {
      // 5 x 3 pixels at 4 bytes: 60, and 20 for the mips.
      {"PngGrey", Png(5, 3, 0), "a.png", "png", 5, 3, 1, 80},
      {"PngGreyKey", Png(5, 3, 0) + Chunk("tRNS", Be16(0)), "a.png", "png", 5, 3, 2, 80},
      {"PngGreyAlpha", Png(5, 3, 4), "a.png", "png", 5, 3, 2, 80},
      {"PngPalette", Png(5, 3, 3) + plte, "a.png", "png", 5, 3, 3, 80},
      {"PngPaletteKey", Png(5, 3, 3) + plte + Chunk("tRNS", "\x01"), "a.png", "png", 5, 3, 4, 80},
      // A tRNS after 70,000 bytes of text is found by the chunks' lengths;
      // one after the first IDAT is none.
      {"PngKeyAfterText", Png(5, 3, 2) + Chunk("tEXt", std::string(70000, 'x')) + Chunk("tRNS", std::string(6, '\0')),
       "a.png", "png", 5, 3, 4, 80},
      {"PngKeyAfterData", Png(5, 3, 2) + Chunk("IDAT", "x") + Chunk("tRNS", std::string(6, '\0')), "a.png", "png", 5,
       3, 3, 80},
      {"PngLyingChunkLength", Png(5, 3, 2) + Be32(0x7ffffff0) + "tEXt", "a.png", "png", 5, 3, 3, 80},
      // 400,000,000 pixels at 4 bytes: 1,600,000,000, and 533,333,333.
      {"PngHuge", Png(20000, 20000, 6), "a.png", "png", 20000, 20000, 4, 2133333333},
      // 100 x 50 at 4 bytes: 20,000, and 6,666.
      {"JpegGrey", JpegOf(100, 50, 1), "a.jpg", "jpeg", 100, 50, 1, 26666},
      {"JpegCmyk", JpegOf(100, 50, 4, Segment(0xee, "Adobe" + std::string(7, '\0'))), "a.jpg", "jpeg", 100, 50, 4,
       26666},
      // Quantisation and Huffman tables (DHT, 0xc4, is no frame), then a
      // progressive frame, after 100,000 bytes of ICC profile.
      {"JpegProgressive",
       JpegOf(100, 50, 3,
              Segment(0xe2, std::string(60000, 'i')) + Segment(0xe2, std::string(40000, 'i')) +
                  Segment(0xdb, std::string(65, 'q')) + Segment(0xc4, std::string(30, 'h')),
              0xc2),
       "a.jpg", "jpeg", 100, 50, 3, 26666},
      // Stored top-down: a negative height. 16 x 8 at 4 bytes: 512, and 170.
      {"BmpTopDown", Bmp(16, 0u - 8u), "a.bmp", "bmp", 16, 8, 3, 682},
      // 7 x 5 at 4 bytes: 140, and 46.
      {"GifOpaque", Gif(kLoopExtension + Gce(false)), "a.gif", "gif", 7, 5, 3, 186},
      {"GifNoControl", Gif(""), "a.gif", "gif", 7, 5, 3, 186},
      {"GifKey", Gif(kLoopExtension + Gce(true)), "a.gif", "gif", 7, 5, 4, 186},
      // 9 x 4 at 4 bytes: 144, and 48. Modes: grey 1, RGB 3, CMYK 4.
      {"PsdGrey", Psd(9, 4, 1, 1), "a.psd", "psd", 9, 4, 1, 192},
      {"PsdRgb", Psd(9, 4, 3, 3), "a.psd", "psd", 9, 4, 3, 192},
      {"PsdCmykAlpha", Psd(9, 4, 5, 4, 2, 16), "a.psd", "psd", 9, 4, 4, 192},
      // BC7 (98), 7 levels: 128 + 32 + 8 + 2 + 1 + 1 + 1 blocks of 16 bytes.
      {"DdsDx10Bc7", DdsDx10(64, 32, 7, 98, 0, 1), "a.dds", "dds", 64, 32, 4, 173 * 16},
      // BC1 (71), 3 layers, no count: 16 blocks of 8 bytes, and 42; x 3.
      {"DdsDx10Bc1Array", DdsDx10(16, 16, 0, 71, 0, 3), "a.dds", "dds", 16, 16, 3, 170 * 3},
      // R8G8B8A8_UNORM (28), a cube, 4 levels: 64 + 16 + 4 + 1 pixels of 4 bytes; x 6.
      {"DdsDx10Cube", DdsDx10(8, 8, 4, 28, 4, 1), "a.dds", "dds", 8, 8, 4, 85 * 4 * 6},
      // DXT5 (BC3), the six faces' bits, one level: 16 blocks of 16 bytes; x 6.
      {"DdsCube", DdsOf(16, 16, 1, kFourCc, Code("DXT5"), 0, kCube), "a.dds", "dds", 16, 16, 4, 256 * 6},
      // A16B16G16R16F (113), 3 levels: 16 + 4 + 1 pixels of 8 bytes.
      {"DdsHalfFloats", DdsOf(4, 4, 3, kFourCc, 113, 0), "a.dds", "dds", 4, 4, 4, 168},
      // A32B32G32R32F (116), no count: 4 pixels of 16 bytes, and 21.
      {"DdsFloats", DdsOf(2, 2, 0, kFourCc, 116, 0), "a.dds", "dds", 2, 2, 4, 85},
      // R16F (111), no count: 16 pixels of 2 bytes, and 10.
      {"DdsHalfFloat", DdsOf(8, 2, 0, kFourCc, 111, 0), "a.dds", "dds", 8, 2, 1, 42},
      // 24 bits, padded to 32: 15 pixels of 4 bytes, and 20.
      {"Dds24Bit", DdsOf(5, 3, 0, kRgb, 0, 24), "a.dds", "dds", 5, 3, 3, 80},
      // DXT1, 6 x 6, 3 levels: 2 x 2 blocks, then 1 (3 x 3), then 1 (1 x 1), 8 bytes each.
      {"DdsBc1Odd", DdsOf(6, 6, 3, kFourCc, Code("DXT1"), 0), "a.dds", "dds", 6, 6, 3, 48},
      // RGBA of 32 bits, 4 x 4 x 4, 3 levels: 64 + 8 + 1 pixels of 4 bytes.
      {"DdsVolume", DdsOf(4, 4, 3, kRgba, 0, 32, kVolume, 4), "a.dds", "dds", 4, 4, 4, 292},
      // R8G8B8_UNORM (23), padded to 32 bits, 3 levels: 16 + 4 + 1 pixels of 4 bytes.
      {"Ktx2Rgb8", Ktx2Of(23, 4, 4, 3), "a.ktx2", "ktx2", 4, 4, 3, 84},
      // R16G16B16A16_SFLOAT (97), 2 levels: 4 + 1 pixels of 8 bytes.
      {"Ktx2HalfFloats", Ktx2Of(97, 2, 2, 2), "a.ktx2", "ktx2", 2, 2, 4, 40},
      // ETC2 RGB (147), no count: 3 x 2 blocks of 8 bytes, and 16.
      {"Ktx2Etc2Rgb", Ktx2Of(147, 10, 6, 0), "a.ktx2", "ktx2", 10, 6, 3, 64},
      // ETC2 RGBA (151), 4 levels: 4 + 1 + 1 + 1 blocks of 16 bytes.
      {"Ktx2Etc2Rgba", Ktx2Of(151, 8, 8, 4), "a.ktx2", "ktx2", 8, 8, 4, 112},
      // EAC R11G11 (155), one level: 2 x 1 blocks of 16 bytes.
      {"Ktx2EacRg", Ktx2Of(155, 8, 4, 1), "a.ktx2", "ktx2", 8, 4, 2, 32},
      // ASTC 6x6 (165): 4 x 4 blocks; 12x10 sRGB (182): 3 x 3; 8x8 float
      // (1000066007): 2 x 2; 16 bytes each.
      {"Ktx2Astc6x6", Ktx2Of(165, 20, 20, 1), "a.ktx2", "ktx2", 20, 20, 4, 256},
      {"Ktx2Astc12x10", Ktx2Of(182, 25, 25, 1), "a.ktx2", "ktx2", 25, 25, 4, 144},
      {"Ktx2AstcFloat8x8", Ktx2Of(1000066007, 16, 16, 1), "a.ktx2", "ktx2", 16, 16, 4, 64},
      // BC7, 2 layers of cubes, 2 levels: 4 + 1 blocks of 16 bytes; x 6 x 2.
      {"Ktx2CubeArray", Ktx2Of(145, 8, 8, 2, 6, 2), "a.ktx2", "ktx2", 8, 8, 4, 960},
      // BC4 (139), one-dimensional (height 0), no count: 4 blocks of 8 bytes, and 10.
      {"Ktx2Bc4Line", Ktx2Of(139, 16, 0, 0), "a.ktx2", "ktx2", 16, 1, 1, 42},
  };
}

INSTANTIATE_TEST_SUITE_P(Formats, Image, ::testing::ValuesIn(FormatCases()),
                         [](const ::testing::TestParamInfo<ImageCase>& param) { return std::string(param.param.name); });

// Headers cut short or lying: false, with why, and no crash (the suite
// also runs under the sanitizers).
TEST(Image, LyingHeadersSayWhy) {
  const std::string jpegStart("\xff\xd8", 2);
  std::string comments = jpegStart;
  for (int i = 0; i < 5000; ++i) comments += Segment(0xfe, "");
  std::string notIhdr = Png(5, 3, 2);
  notIhdr[15] = 'X';
  const struct {
    std::string bytes, file, said;
  } cases[] = {
      {Png(5, 3, 5), "a.png", "its png header cannot be read: its IHDR gives colour type 5"},
      {Png(0x80000000u, 3, 2), "a.png", "its png header cannot be read: its IHDR gives 2147483648 x 3 pixels"},
      {Png(1u << 21, 3, 2), "a.png", "its header gives 2097152 x 3 pixels"},
      {notIhdr, "a.png", "its png header cannot be read: its first chunk is no IHDR of 13 bytes"},
      {jpegStart, "a.jpg", "its jpeg header cannot be read: it has no marker at byte 2"},
      {jpegStart + Segment(0xda, ""), "a.jpg", "its jpeg header cannot be read: it has no frame header before its scan"},
      {jpegStart + std::string("\xff\xe0\0\x01", 4), "a.jpg",
       "its jpeg header cannot be read: it is cut short or lies in the segment at byte 2"},
      {jpegStart + std::string("\xff\xe0\x10\0", 4), "a.jpg", "its jpeg header cannot be read: it has no marker at byte 4100"},
      {JpegOf(640, 0, 3), "a.jpg", "its header gives 640 x 0 pixels"},
      {JpegOf(640, 480, 5), "a.jpg", "its jpeg header cannot be read: its frame header gives 5 components"},
      {JpegOf(640, 480, 3).substr(0, 8), "a.jpg", "its jpeg header cannot be read: it is cut short in its frame header"},
      {comments + JpegOf(1, 1, 1).substr(2), "a.jpg",
       "its jpeg header cannot be read: it has no frame header in its first 4096 segments"},
      {"GIF89a" + Le16(7), "a.gif", "its gif header cannot be read: it is cut short in its screen descriptor"},
      {"GIF88a" + std::string(7, '\0'), "a.gif", "its gif header cannot be read: its version is neither 87a nor 89a"},
      {"GIF89a" + std::string(7, '\0'), "a.gif", "its header gives 0 x 0 pixels"},
      {Psd(9, 4, 3, 3).substr(0, 20), "a.psd", "its psd header cannot be read: it is cut short in its header"},
      {Psd(9, 4, 3, 3, 3), "a.psd", "its psd header cannot be read: its version is 3"},
      {Psd(9, 4, 3, 3, 1, 7), "a.psd", "its psd header cannot be read: it gives 7 bits a channel"},
      {Psd(9, 4, 0, 3), "a.psd", "its psd header cannot be read: it gives 0 channels"},
      {Bmp(16, 0x80000000u), "a.bmp", "its header gives 16 x 2147483648 pixels"},
      {DdsOf(64, 32, 0, kFourCc, Code("DX10"), 0), "a.dds", "its DDS header cannot be read: it is cut short in its DX10 header"},
      {DdsDx10(64, 32, 0, 0, 0, 1), "a.dds", "its DDS header cannot be read: its DXGI format 0 is not one read here"},
      {DdsOf(64, 32, 0, kFourCc, Code("ABCD"), 0), "a.dds",
       "its DDS header cannot be read: its four-character code 'ABCD' is not one read here"},
      {DdsOf(64, 32, 0, kRgb, 0, 7), "a.dds", "its DDS header cannot be read: it gives 7 bits a pixel"},
      // 64 x 32 has 7 levels down to one pixel.
      {DdsDx10(64, 32, 8, 98, 0, 1), "a.dds", "its DDS header cannot be read: it gives 8 mip levels, more than its pixels have"},
      {DdsDx10(64, 32, 0, 98, 0, 0), "a.dds", "its DDS header cannot be read: it gives 1 faces and 0 layers"},
      {DdsDx10(1u << 21, 32, 0, 98, 0, 1), "a.dds", "its header gives 2097152 x 32 pixels"},
      // 2^40 pixels of 16 bytes, 6 faces, 2^32 - 1 layers: past 2^64 bytes.
      {DdsDx10(1u << 20, 1u << 20, 0, 2, 4, 0xffffffffu), "a.dds", "its DDS header cannot be read: its bytes are past counting"},
      {DdsOf(4, 4, 0, kRgba, 0, 32, kVolume, 1u << 21), "a.dds", "its DDS header cannot be read: it gives 2097152 slices"},
      {Ktx2Of(999, 16, 16, 1), "a.ktx2", "its KTX2 header cannot be read: its VkFormat 999 is not one read here"},
      {Ktx2Of(145, 16, 16, 1, 3), "a.ktx2", "its KTX2 header cannot be read: it gives 3 faces"},
      {Ktx2Of(145, 16, 16, 99), "a.ktx2", "its KTX2 header cannot be read: it gives 99 mip levels, more than its pixels have"},
      {Ktx2Of(145, 0, 16, 1), "a.ktx2", "its header gives 0 x 16 pixels"},
      {Ktx2Of(121, 1u << 20, 1u << 20, 21, 6, 0xffffffffu), "a.ktx2",
       "its KTX2 header cannot be read: its bytes are past counting"},
  };
  for (const auto& c : cases) {
    ImageFacts facts;
    std::string why;
    EXPECT_FALSE(ReadImageFacts(c.bytes, c.file, facts, why)) << c.said;
    EXPECT_EQ(why, c.said);
  }
}

// Every header of the table cut at each of its first 300 bytes: either its
// facts, sound, or false with a reason; never a crash or a read past the
// bytes (the sanitizers watch).
TEST(Image, EveryCutHeaderReadsOrSaysWhy) {
  for (const ImageCase& c : FormatCases())
    for (size_t size = 0; size < std::min<size_t>(c.bytes.size(), 300); ++size) {
      ImageFacts facts;
      std::string why;
      // Exactly `size` bytes on the heap, with no terminating byte after them.
      const std::unique_ptr<char[]> cut(new char[std::max<size_t>(size, 1)]);
      std::copy_n(c.bytes.data(), size, cut.get());
      if (ReadImageFacts(std::string_view(cut.get(), size), c.file, facts, why)) {
        EXPECT_EQ(facts.width, c.width) << c.name << " cut at " << size;
        EXPECT_EQ(facts.height, c.height) << c.name << " cut at " << size;
      } else {
        EXPECT_FALSE(why.empty()) << c.name << " cut at " << size;
      }
    }
}

// A JPEG whose frame follows 100,000 bytes of ICC profile, and a PNG whose
// tRNS follows as long a profile, read from files past their first
// kImageHeaderBytes.
TEST(Image, FileHeadersPastTheFirstBytes) {
  ScratchDir dir;
  const std::string profile(50000, 'i');
  WriteFile(dir.path / "icc.jpg", JpegOf(640, 480, 3, Segment(0xe2, profile) + Segment(0xe2, profile)));
  WriteFile(dir.path / "icc.png", Png(300, 200, 2) + Chunk("iCCP", std::string(100000, 'i')) + Chunk("tRNS", std::string(6, '\0')));
  const struct {
    const char* file;
    const char* format;
    int width, height, channels;
    unsigned long long gpuBytes;
  } cases[] = {
      {"icc.jpg", "jpeg", 640, 480, 3, 1228800 + 409600},  // 4 bytes a pixel, and a third
      {"icc.png", "png", 300, 200, 4, 240000 + 80000},
  };
  for (const auto& c : cases) {
    ImageFacts facts;
    std::string why;
    ASSERT_TRUE(ReadImageFileFacts((dir.path / c.file).string(), facts, why)) << c.file << ": " << why;
    EXPECT_EQ(facts.format, c.format);
    EXPECT_EQ(facts.width, c.width) << c.file;
    EXPECT_EQ(facts.height, c.height) << c.file;
    EXPECT_EQ(facts.channels, c.channels) << c.file;
    EXPECT_EQ(facts.gpuBytes, c.gpuBytes) << c.file;
  }
}

// A model's textures of the formats read here through the whole tool: the
// record's image facts and the scene's totals.
TEST(TextureFacts, OfEveryFamilyInTheRecord) {
  using nlohmann::json;
  ScratchDir dir;
  WriteFile(dir.path / "m.obj", "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl a\nf 1 2 3\n");
  WriteFile(dir.path / "m.mtl", "newmtl a\nmap_Kd top.bmp\nmap_Ks icc.jpg\nmap_bump cube.dds\nmap_d astc.ktx2\nmap_Ke grey.psd\n");
  WriteFile(dir.path / "top.bmp", Bmp(16, 0u - 8u));
  const std::string profile(50000, 'i');
  WriteFile(dir.path / "icc.jpg", JpegOf(640, 480, 4, Segment(0xe2, profile) + Segment(0xe2, profile)));
  WriteFile(dir.path / "cube.dds", DdsDx10(8, 8, 4, 28, 4, 1));
  WriteFile(dir.path / "astc.ktx2", Ktx2Of(165, 20, 20, 1));
  WriteFile(dir.path / "grey.psd", Psd(9, 4, 1, 1));
  const ToolRun run = RunTool(kTool, {"--format", "json", "--no-timing", "m.obj"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  const json record = json::parse(run.out);
  std::map<std::string, json> images = ImagesOf(record);
  EXPECT_EQ(images["top.bmp"], ImageJson("bmp", 16, 8, 3, 682));
  EXPECT_EQ(images["icc.jpg"], ImageJson("jpeg", 640, 480, 4, 1638400));
  EXPECT_EQ(images["cube.dds"], ImageJson("dds", 8, 8, 4, 2040));
  EXPECT_EQ(images["astc.ktx2"], ImageJson("ktx2", 20, 20, 4, 256));
  EXPECT_EQ(images["grey.psd"], ImageJson("psd", 9, 4, 1, 192));
  // 128 + 307,200 + 64 + 400 + 36 pixels; 682 + 1,638,400 + 2,040 + 256 + 192 bytes.
  EXPECT_EQ(record["scene"]["textures"], json({{"count", 5}, {"pixels", 307828}, {"gpu_bytes", 1641570}}));
  for (const json& warning : record["warnings"]) EXPECT_NE(warning["code"], "TEXTURE_UNREADABLE") << warning;
}

}  // namespace
