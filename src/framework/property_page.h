#pragma once
// A property page as the framework shows it: a dialog resource of the
// module under a caption string resource, and the exchange that moves the
// page's fields to and from the properties of the objects it edits.

#include <string>
#include <vector>

#include <korvex/framework/resources.h>
#include <korvex/platform/text.h>

namespace korvex::framework {

// One exchange between the page and its objects. Each property exchange
// function records the property it moved; the framework's closing step
// records that it ran.
class PageDataExchange {
 public:
  explicit PageDataExchange(bool save_and_validate) : save_and_validate_(save_and_validate) {}
  bool save_and_validate() const { return save_and_validate_; }
  const std::vector<std::string>& exchanged() const { return exchanged_; }
  bool post_processed() const { return post_processed_; }

 private:
  friend void DDP_PostProcessing(PageDataExchange& exchange);
  bool save_and_validate_;
  std::vector<std::string> exchanged_;
  bool post_processed_ = false;
};

// The framework's closing step of every exchange.
void DDP_PostProcessing(PageDataExchange& exchange);

struct DialogSize {
  int cx = 0;
  int cy = 0;
  friend bool operator==(const DialogSize&, const DialogSize&) = default;
};

class PropertyPage {
 public:
  // The dialog and the caption come from the module that holds them (the
  // current module first, FindResourceHandle); a missing one leaves the
  // page without it.
  PropertyPage(int dialog_id, int caption_id);
  virtual ~PropertyPage() = default;

  int dialog_id() const { return dialog_id_; }
  const platform::Text& caption() const { return caption_; }
  const DialogTemplate* dialog() const { return has_dialog_ ? &dialog_ : nullptr; }
  // In dialog units.
  DialogSize size() const { return {dialog_.cx, dialog_.cy}; }
  std::size_t control_count() const { return dialog_.controls.size(); }

  virtual void DoDataExchange(PageDataExchange& exchange) = 0;

 private:
  int dialog_id_;
  platform::Text caption_;
  bool has_dialog_ = false;
  DialogTemplate dialog_;
};

}  // namespace korvex::framework
