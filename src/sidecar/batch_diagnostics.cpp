#include "sidecar/batch_diagnostics.h"

namespace sidecar {

void record_batch_diagnostics(const BatchJobContext& ctx, const BatchDiagnostic& note) {
  (void)ctx;
  (void)note;
}

void flush_batch_diagnostics(const BatchJobContext& ctx) { (void)ctx; }

}  // namespace sidecar
