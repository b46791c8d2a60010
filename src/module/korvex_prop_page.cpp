/*
 * Ties the property page to its dialog and caption; its data exchange transfers no field and only
 * runs the framework's closing step.
 */
#include <korvex/module/korvex_prop_page.h>

#include <korvex/module/korvex_resources.h>

namespace korvex {

CKorvexPropPage::CKorvexPropPage() : framework::PropertyPage(IDD_PROPPAGE_KORVEX, IDS_KORVEX_PPG_CAPTION) {}

void CKorvexPropPage::DoDataExchange(framework::PageDataExchange& exchange) { framework::DDP_PostProcessing(exchange); }

}  // namespace korvex
