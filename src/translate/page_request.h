// The request of the page translation command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace translate {

struct TranslatePageRequest {
  std::string case_id;
  std::string doc_id;
  std::int64_t page_no = 0;  // the page's seq_page_num in its document
  std::string target_lang;   // as sent; normalised by target_language_spec
  bool force = false;        // translate again even with a complete cache
  // Also as an array of the values in this order, four or five of them.
  static constexpr bool kAllowArray = true;
  static constexpr std::string_view kRecordName = "struct TranslatePageRequest";
};

// Unknown keys are ignored; a missing required field, a value of another
// type (page_no a JSON integer within the signed 64-bit range) or an array
// of another length is refused.
void read_record(util::RecordReader& r, TranslatePageRequest& v);

}  // namespace translate
