// Analysis commands: the case analysis job and the case chat job.
#include "chat/chat_job.h"
#include "lib/commands.h"
#include "sidecar/analysis_job.h"

namespace lib {

namespace {

Answer job_answer(std::expected<std::string, std::string> started) {
  if (!started) return std::unexpected(started.error());
  return *started;
}

Answer cancel(Call& c) {
  auto job_id = c.args.req<std::string>("jobId");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return c.app.cancel_job(job_id);
}

}  // namespace

void register_analysis_commands(CommandTable& t) {
  t["start_case_analysis"] = {Shape::Quick, [](Call& c) -> Answer {
                                auto req = c.args.req<sidecar::AnalysisRequest>("req");
                                if (!c.args.ok()) return std::unexpected(c.args.error());
                                return job_answer(sidecar::spawn_case_analysis(c.handle, c.app, req));
                              }};
  t["cancel_analysis"] = {Shape::Quick, cancel};
  t["start_case_chat"] = {Shape::Quick, [](Call& c) -> Answer {
                            auto req = c.args.req<chat::StartChatRequest>("req");
                            if (!c.args.ok()) return std::unexpected(c.args.error());
                            return job_answer(chat::spawn_case_chat(c.handle, c.app, req));
                          }};
  t["cancel_chat"] = {Shape::Quick, cancel};
}

}  // namespace lib
