#pragma once
// CKorvexPropPage: the control's one property page. It shows the empty
// dialog 100 under the caption "General" and edits no property.

#include "framework/property_page.h"

namespace korvex {

class CKorvexPropPage final : public platform::PropertyPage {
 public:
  CKorvexPropPage();
  void DoDataExchange(platform::PageDataExchange& exchange) override;
};

}  // namespace korvex
