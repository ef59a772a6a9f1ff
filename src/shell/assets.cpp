/*
 * Answers page requests for the custom scheme out of an in-memory map. WebKit calls serve, which
 * checks the host, turns the path into a key and looks it up; finish then builds the response, for
 * a hit and for a 404 alike. The map is shared by pointer and its bytes are streamed in place, so
 * entries must not change or go away while a response may still be read.
 */
#include "shell/assets.h"

#include <webkit2/webkit2.h>

#include <array>
#include <utility>

namespace shell {

// Matches by suffix, case-sensitively. The dot is part of each suffix, so "app.mjs" does not match
// ".js", and "LOGO.PNG" falls through to the default type.
std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(type);
  }
  return "application/octet-stream";
}

// No percent-decoding happens here. "//css/app.css" gives "css/app.css", while "css//app.css",
// "css/" and "a/../b" give an empty key.
std::string asset_key(std::string_view request_path) {
  while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  if (request_path.empty()) return "index.html";
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  if (request_path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return {};
  std::string_view rest = request_path;
  while (true) {
    auto slash = rest.find('/');
    // Without a further slash this takes the whole remainder, so the last segment is checked too
    // before the loop ends.
    std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == ".." || seg.empty()) return {};
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(request_path);
}

namespace {

// A null `body` selects the 404 text and its plain type; `type` is then ignored.
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, const std::string* body,
            const std::string& type) {
  // The bytes are owned by the asset map for the life of the context; 404
  // bodies are static text.
  static const std::string kNotFound = "Not found";
  const std::string& bytes = body ? *body : kNotFound;
  // With no destroy function the stream borrows the bytes and never frees them.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  const char* content_type = body ? type.c_str() : "text/plain; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response, content_type);
  // The header set replaces what the response carried, the type included:
  // without it here, nosniff would refuse every script.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only the references created here; WebKit holds its own until the response is sent.
  g_object_unref(response);
  g_object_unref(stream);
}

// An unparsable URI and one without a host both give an empty string, which serve answers with a
// 404.
std::string host_of(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  const char* host = g_uri_get_host(parsed);
  std::string out = host ? host : "";
  g_uri_unref(parsed);
  return out;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const Assets*>(data);
  // The end iterator stands for every refusal: wrong host, empty key or no such entry.
  const Assets::const_iterator none = assets->end();
  auto it = none;
  if (host_of(webkit_uri_scheme_request_get_uri(request)) == "app") {
    std::string key = asset_key(webkit_uri_scheme_request_get_path(request));
    if (!key.empty()) it = assets->find(key);
  }
  if (it == none) {
    finish(request, 404, "Not Found", nullptr, {});
    return;
  }
  finish(request, 200, "OK", &it->second, content_type_for(it->first));
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const Assets* assets) {
  // The const_cast only satisfies the gpointer parameter; serve casts back to const. The null
  // destroy function leaves the map with the caller.
  webkit_web_context_register_uri_scheme(context, kScheme, serve, const_cast<Assets*>(assets), nullptr);
  // A secure origin of its own: secure-context APIs work and 'self' in the
  // policy means exactly tessorin://app.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace shell
