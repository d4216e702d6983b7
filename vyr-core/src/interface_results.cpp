/*
 * Turns interface records into JSON reply text; the wrappers share one template, and the compiler
 * picks the writer for each argument's type.
 */
#include "interface_results.h"

namespace vyr_core {

namespace {
template <class T>
std::string reply_of(const T& value) {
  std::string out;
  json::write(value, out);
  return out;
}
}  // namespace

std::string transcription_status_reply(const TranscriptionStatus& status) {
  return reply_of(status);
}
std::string blob_gc_report_reply(const BlobGcReport& report) { return reply_of(report); }
std::string pair_attempts_reply(const std::vector<PairAttempt>& attempts) {
  return reply_of(attempts);
}

}  // namespace vyr_core
