/*
 * Checks the exact JSON text of a transcription status twice on one object, first with its
 * optional fields unset and then with them filled in, so a changed key, key order or spelling of
 * null fails the test.
 */
#include "speech/transcription_status.h"

#include <gtest/gtest.h>

namespace vyr_core {
namespace {

TEST(TranscriptionStatusReply, TranscriptionStatusWithNothingInstalled) {
  TranscriptionStatus s{.modelId = "tiny", .modelLabel = "Tiny", .dir = "C:/speech \"x\""};
  EXPECT_EQ(transcription_status_reply(s),
            R"({"cliPresent":false,"runtimeVersion":null,"modelPresent":false,)"
            R"("modelSizeBytes":null,"modelId":"tiny","modelLabel":"Tiny","cachedModelIds":[],)"
            R"("unusedModelBytes":0,"dir":"C:/speech \"x\"","ffmpegPresent":false})");
  s.cliPresent = true;
  s.runtimeVersion = "1.7.4";
  // modelPresent stays false although a size is now set: the reply does not derive the flag from
  // the size.
  s.modelSizeBytes = 77691713;
  s.cachedModelIds = {"tiny", "base"};
  EXPECT_EQ(transcription_status_reply(s),
            R"({"cliPresent":true,"runtimeVersion":"1.7.4","modelPresent":false,)"
            R"("modelSizeBytes":77691713,"modelId":"tiny","modelLabel":"Tiny",)"
            R"("cachedModelIds":["tiny","base"],"unusedModelBytes":0,"dir":"C:/speech \"x\"",)"
            R"("ffmpegPresent":false})");
}

}  // namespace
}  // namespace vyr_core
