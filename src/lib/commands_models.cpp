// Model probe commands (test a profile, list local models) and showing a
// file in the file manager.
#include "lib/commands.h"
#include "sidecar/model_probe.h"

namespace lib {
namespace {

// The value crosses to OrderedJson through text: it is dumped and parsed again, so the keys keep
// the order in which the dump wrote them. The error test must come first, because a failed result
// has no value to dump.
Answer probe_answer(const std::expected<util::Json, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return util::OrderedJson::parse(util::dump_compact(*r));
}

}  // namespace

void register_model_commands(CommandTable& t) {
  t["discover_local_models"] = {Shape::Async, [](Call& c) -> Answer {
    // Both arguments are optional, yet ok() is still checked before they are used.
    auto base = c.args.opt<std::string>("customBaseUrl");
    auto profile = c.args.opt<std::string>("profileId");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    return probe_answer(sidecar::discover_local_models(c.app, base, profile));
  }};
  t["test_model_profile"] = {Shape::Async, [](Call& c) -> Answer {
    auto req = c.args.req<sidecar::TestProfileRequest>("req");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    return probe_answer(sidecar::test_model_profile(c.app, req));
  }};
  t["reveal_in_finder"] = {Shape::Quick, [](Call& c) -> Answer {
    auto path = c.args.req<std::string>("path");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    auto r = sidecar::reveal_in_finder(path);
    if (!r) return std::unexpected(r.error());
    // Success has no value to report, so the caller gets JSON null.
    return nullptr;
  }};
}

}  // namespace lib
