/*
 * Looks up a property page's dialog and caption in its constructor and keeps copies, so the module
 * whose resources should win must already be current when the page is made.
 */
#include <korvex/framework/property_page.h>

#include <korvex/framework/module_state.h>

namespace korvex::framework {

void DDP_PostProcessing(PageDataExchange& exchange) { exchange.post_processed_ = true; }

PropertyPage::PropertyPage(int dialog_id, int caption_id) : dialog_id_(dialog_id) {
  if (const ResourceTable* table = FindResourceHandle(ResourceType::kDialog, dialog_id)) {
    dialog_ = table->dialogs.at(dialog_id);
    has_dialog_ = true;
  }
  if (const ResourceTable* table = FindResourceHandle(ResourceType::kString, caption_id)) {
    caption_ = table->strings.at(caption_id);
  }
}

}  // namespace korvex::framework
