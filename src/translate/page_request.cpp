/*
 * Fills a translation request from a record given as an object or an array, checking an array's
 * length before any field is read.
 */
#include "translate/page_request.h"

namespace translate {

void read_record(util::RecordReader& r, TranslatePageRequest& v) {
  if (auto n = r.array_length(); n && (*n < 4 || *n > 5)) {
    r.fail("invalid length " + std::to_string(*n) + ", expected " + std::string(TranslatePageRequest::kRecordName) +
           " with 4 or 5 elements");
    return;
  }
  r.required("case_id", v.case_id);
  r.required("doc_id", v.doc_id);
  r.required("page_no", v.page_no);
  r.required("target_lang", v.target_lang);
  // With four array elements this one is absent and `force` stays false.
  r.optional_or("force", v.force);
}

}  // namespace translate
