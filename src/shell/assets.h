// The pages the window shows, served from memory under tessorin://app/.
// No request path ever reaches the file system: a path is only a key into
// the asset map.
#pragma once

#include <map>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

// Relative path ("index.html", "css/app.css") -> file bytes.
using Assets = std::map<std::string, std::string, std::less<>>;

inline constexpr const char* kScheme = "tessorin";
inline constexpr const char* kStartUri = "tessorin://app/index.html";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'";

// The files of web/, embedded at build time.
const Assets& embedded_web_assets();

// MIME type for a path by its extension; "application/octet-stream" when unknown.
std::string content_type_for(std::string_view path);

// The asset key for a request path ("/" and "" -> "index.html", leading
// slashes dropped). Empty when the path cannot name an asset (a "." or ".."
// segment, a backslash or a NUL).
std::string asset_key(std::string_view request_path);

// Registers the tessorin scheme on `context`, answering from `assets` (which
// must outlive the context): 200 with the content security policy header, or
// 404 for an unknown path or a host other than "app".
void register_asset_scheme(WebKitWebContext* context, const Assets* assets);

}  // namespace shell
