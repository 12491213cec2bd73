#include "convert.h"

namespace wrenboxd {

wrenbox::v1::Account account(wrenbox_core::account_store::AccountConfig config) {
  wrenbox::v1::Account record;
  record.set_id(std::move(config.id));
  record.set_display_name(std::move(config.display_name).value_or(""));
  record.set_identity(std::move(config.identity));
  return record;
}

}  // namespace wrenboxd
