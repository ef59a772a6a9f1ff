// The translation of one page: its blocks go to the endpoint in one
// request, and each block's translation is stored in the page translation
// cache with the hash of the block's source text.
#pragma once

#include <filesystem>

#include "db/page_translations.h"
#include "state/endpoint.h"
#include "translate/page_request.h"

namespace translate {

// Reads the page (the document's first page when it lacks `page_no`),
// answers a complete cache unless `force`, sends the page's units to the
// endpoint, stores one entry per unit (a unit the model left out keeps its
// source text) and answers the cache read again with `cached` false. A page
// without source text answers complete with no items, sending and storing
// nothing. Blocks on the vault and the network. Failure: the language
// message; the messages of the page read and the cache; those of
// request_page_translation; "未能从模型输出中解析出结构化译文，请重试。"
// for a page of two or more units whose reply holds no translation. Nothing
// is stored unless the reply was turned into entries.
db::Result<db::PageTranslationResult> translate_document_page_blocking(const std::filesystem::path& db_path,
                                                                       const state::ResolvedEndpoint& endpoint,
                                                                       const TranslatePageRequest& request);

}  // namespace translate
