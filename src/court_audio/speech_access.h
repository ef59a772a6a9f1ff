// Where a live session may send its audio for transcription: the speech
// endpoint of the settings (`asr_*`), only when the case's security level
// admits its host and, under the data-residency lock, when it stays in
// the country; otherwise no endpoint, with the reason.
#pragma once

#include <string>

#include "court_audio/session_manager.h"
#include "state/settings.h"

namespace court_audio {

// `security_level` is the case's level ("local_only" when there is no case).
SpeechConfig speech_config_for_case(const state::VlmSettings& settings, const std::string& security_level);

}  // namespace court_audio
