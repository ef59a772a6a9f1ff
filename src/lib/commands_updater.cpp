// Updates: the signed release check and the start of the self-update.
#include "lib/commands.h"
#include "updater/check.h"
#include "updater/pipeline.h"

namespace lib {

void register_updater_commands(CommandTable& t) {
  t["check_app_update"] = {Shape::Async,
                           [](Call& c) -> Answer {
                             // The lock is read from the settings on each call, so a changed
                             // setting counts from the next check.
                             const bool lock = c.app.get_settings().cn_compliance_lock;
                             auto r = updater::check_for_update(lock, updater::UpdateConfig::built_in());
                             if (!r) return std::unexpected(r.error());
                             return r->to_json();
                           },
                           "检查更新任务异常"};
  t["start_app_update"] = {Shape::Quick, [](Call& c) -> Answer {
    auto manifest = c.args.req<updater::SignedReleaseManifest>("manifest");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    // Read again here and not carried over from the earlier check, since the setting may have
    // changed in between.
    const bool lock = c.app.get_settings().cn_compliance_lock;
    auto started = updater::start_ota_update(c.handle, lock, manifest, updater::UpdateConfig::built_in());
    if (!started) return std::unexpected(started.error());
    // Null says that the start succeeded; how the update ends is not part of this answer.
    return nullptr;
  }};
}

}  // namespace lib
