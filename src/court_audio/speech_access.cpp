/*
 * Turns the speech settings into an endpoint or a refusal; the first check that fails decides the
 * message. Both host checks see the same trimmed URL that is handed on, so the address checked is
 * the address used.
 */
#include "court_audio/speech_access.h"

#include "state/host_rules.h"
#include "util/text.h"

namespace court_audio {

namespace {

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Leaves base_url unset, which is what has_endpoint() tests.
SpeechConfig refused(std::string reason) {
  SpeechConfig c;
  c.refusal = std::move(reason);
  return c;
}

}  // namespace

SpeechConfig speech_config_for_case(const state::VlmSettings& s, const std::string& security_level) {
  const std::string base = util::trim(s.asr_base_url);
  if (base.empty()) return refused("尚未在「设置」中配置语音识别端点，实时转写暂不可用。");
  if (!state::is_endpoint_allowed_for_security(base, security_level)) {
    return refused("当前案件保密级别为「" + upper_ascii(security_level) + "」，禁止将庭审音频发送至语音识别端点（" +
                   base + "）。请改用本机或内网语音识别服务。");
  }
  if (s.cn_compliance_lock && !state::is_cn_compliant_endpoint(base)) {
    return refused("已开启「中国境内数据合规锁」，已拦截可能出境的语音识别端点（" + base + "）。");
  }
  SpeechConfig c;
  c.provider = s.asr_provider;
  c.base_url = base;
  c.model = s.asr_model;
  c.api_key = s.asr_api_key;
  return c;
}

}  // namespace court_audio
