#include "module/korvex_prop_page.h"

#include "module/korvex_resources.h"

namespace korvex {

CKorvexPropPage::CKorvexPropPage() : platform::PropertyPage(IDD_PROPPAGE_KORVEX, IDS_KORVEX_PPG_CAPTION) {}

void CKorvexPropPage::DoDataExchange(platform::PageDataExchange& exchange) { platform::DDP_PostProcessing(exchange); }

}  // namespace korvex
