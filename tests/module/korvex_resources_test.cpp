/*
 * Pins the contents of the table that KorvexResources() returns. Strings, bitmap, icons and
 * version block are compared with literal values, while the last test only asks HasResource
 * whether type and id pairs are present. Entries are fetched with at(), which throws for an absent
 * id and so fails the test.
 */
#include <korvex/module/korvex_resources.h>

#include <gtest/gtest.h>

#include <utility>

namespace korvex {
namespace {

TEST(KorvexResourcesTest, TheStringsNameTheClassesAndThePage) {
  const auto& strings = KorvexResources().strings;
  // Compares the whole map, so an additional string fails the test just as a changed one does.
  EXPECT_EQ(strings,
            (std::map<int, platform::Text>{{1, "Korvex Control"}, {2, "Korvex Property Page"}, {100, "General"}}));
}

TEST(KorvexResourcesTest, TheBitmapAndTheIconsHaveTheirSizesAndSixteenColours) {
  const framework::Bitmap& bitmap = KorvexResources().bitmaps.at(IDB_KORVEX);
  EXPECT_EQ(bitmap.width, 16);
  EXPECT_EQ(bitmap.height, 15);
  EXPECT_EQ(bitmap.bits_per_pixel, 4);
  EXPECT_EQ(bitmap.palette.size(), 16u);
  ASSERT_EQ(bitmap.pixels.size(), 16u * 15u);
  // Pixels are stored one to a byte as palette indexes, 240 in all; an index of 16 or more would
  // point past the palette.
  for (const std::uint8_t pixel : bitmap.pixels) EXPECT_LT(pixel, 16);

  const auto& icons = KorvexResources().icon_groups.at(IDI_ABOUTDLL);
  // Fatal, because the loop below indexes the two-entry kSizes by the number of icons.
  ASSERT_EQ(icons.size(), 2u);
  const std::pair<int, int> kSizes[] = {{32, 32}, {16, 16}};
  for (std::size_t i = 0; i < icons.size(); ++i) {
    EXPECT_EQ(icons[i].image.width, kSizes[i].first);
    EXPECT_EQ(icons[i].image.height, kSizes[i].second);
    EXPECT_EQ(icons[i].colour_count(), 16);
    EXPECT_EQ(icons[i].image.palette.size(), 16u);
    EXPECT_EQ(icons[i].image.pixels.size(), static_cast<std::size_t>(kSizes[i].first * kSizes[i].second));
    // The mask has one entry per pixel: 1024 for the large icon and 256 for the small one.
    EXPECT_EQ(icons[i].transparent.size(), icons[i].image.pixels.size());
  }
}

TEST(KorvexResourcesTest, TheVersionBlockNamesTheModule) {
  const framework::VersionInfo& version = KorvexResources().versions.at(VS_VERSION_INFO);
  EXPECT_EQ(version.file_version, (std::array<std::uint16_t, 4>{1, 1, 0, 25}));
  EXPECT_EQ(version.product_version, (std::array<std::uint16_t, 4>{1, 1, 0, 25}));
  EXPECT_EQ(version.file_os, framework::VOS__WINDOWS32);
  EXPECT_EQ(version.file_type, framework::VFT_DLL);
  EXPECT_EQ(version.file_flags, 0u);
  EXPECT_EQ(version.language, 0x0409);
  EXPECT_EQ(version.code_page, 0x04B0);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"CompanyName", "Korvex Project"},
      {"FileDescription", "Korvex Mail Control"},
      {"FileVersion", "1, 1, 0, 25"},
      {"InternalName", "KORVEX"},
      {"LegalCopyright", "Copyright (C) 2026 Korvex Project"},
      {"OriginalFilename", "KORVEX32.OCX"},
      {"ProductName", "Korvex"},
      {"ProductVersion", "1, 1, 0, 25"},
  };
  // Vectors compare in sequence, so the order of the version strings is pinned along with their
  // text.
  EXPECT_EQ(version.strings, expected);
}

TEST(KorvexResourcesTest, TheModuleCarriesEveryResourceItsCodeLoads) {
  const auto& table = KorvexResources();
  using framework::ResourceType;
  // Add a row here when the module starts to load another resource.
  const std::pair<ResourceType, int> kLoaded[] = {
      {ResourceType::kTypeLibrary, IDR_TYPELIB},    {ResourceType::kBitmap, IDB_KORVEX},
      {ResourceType::kDialog, IDD_PROPPAGE_KORVEX}, {ResourceType::kString, IDS_KORVEX},
      {ResourceType::kString, IDS_KORVEX_PPG},      {ResourceType::kString, IDS_KORVEX_PPG_CAPTION},
      {ResourceType::kIconGroup, IDI_ABOUTDLL},     {ResourceType::kVersion, VS_VERSION_INFO},
  };
  for (const auto& [type, id] : kLoaded) EXPECT_TRUE(framework::HasResource(table, type, id)) << id;
}

}  // namespace
}  // namespace korvex
