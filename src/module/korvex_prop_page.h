#pragma once
// CKorvexPropPage: the control's one property page. It shows the empty
// dialog 100 under the caption "General" and edits no property.

#include <korvex/framework/property_page.h>

namespace korvex {

class CKorvexPropPage final : public framework::PropertyPage {
 public:
  CKorvexPropPage();
  void DoDataExchange(framework::PageDataExchange& exchange) override;
};

}  // namespace korvex
