/*
 * Checks that the property page is an empty shell: it has a caption and a dialog of its own, but
 * no controls and no data to exchange. The exchange test builds a new exchange for each direction,
 * so what it inspects was recorded by that one run.
 */
#include <korvex/module/korvex_prop_page.h>

#include <gtest/gtest.h>

#include <korvex/module/korvex_resources.h>

namespace korvex {
namespace {

TEST(KorvexPropPageTest, ShowsTheEmptyGeneralPage) {
  const CKorvexPropPage page;
  EXPECT_EQ(page.caption(), "General");
  EXPECT_EQ(page.dialog_id(), 100);
  EXPECT_EQ(page.size(), (framework::DialogSize{250, 62}));
  EXPECT_EQ(page.control_count(), 0u);
  // Fatal on failure, because the lines below dereference the dialog.
  ASSERT_NE(page.dialog(), nullptr);
  EXPECT_EQ(page.dialog()->x, 0);
  EXPECT_EQ(page.dialog()->y, 0);
  EXPECT_NE(page.dialog()->style & framework::WS_CHILD, 0u);
  EXPECT_TRUE(page.dialog()->caption.empty());
  EXPECT_EQ(page.dialog()->font_name, "MS Sans Serif");
  EXPECT_EQ(page.dialog()->point_size, 8);
}

TEST(KorvexPropPageTest, ExchangesNoPropertyInEitherDirection) {
  CKorvexPropPage page;
  for (const bool saving : {false, true}) {
    framework::PageDataExchange exchange(saving);
    page.DoDataExchange(exchange);
    EXPECT_TRUE(exchange.exchanged().empty());
    EXPECT_TRUE(exchange.post_processed()) << "the framework's closing step still runs";
  }
}

}  // namespace
}  // namespace korvex
