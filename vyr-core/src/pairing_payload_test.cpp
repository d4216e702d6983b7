/*
 * Pins the exact text of the four JSON forms of a pairing payload, then parses each form as the
 * receiving type to check that neither key order nor indentation matters to the reader.
 */
#include "pairing_payload.h"

#include <gtest/gtest.h>

#include "incoming_pairing.h"
#include "json/codec.h"

namespace vyr_core {
namespace {

// The values follow the struct's declaration order, so swapping two string fields there would
// misplace them without a compile error. The quotes in the name exercise escaping: Desk "A" must
// come out as Desk \"A\".
PairingPayload sample(std::optional<std::string> key) {
  return {1, "dev-1", "Desk \"A\"", "192.168.1.20", 8765, "c2VjcmV0", std::move(key)};
}

TEST(PairingPayload, FourFormsKeepTheirKeyOrder) {
  const std::string key(64, 'a');
  EXPECT_EQ(pairing_payload_to_json(sample(key)),
            R"({"v":1,"deviceId":"dev-1","name":"Desk \"A\"","host":"192.168.1.20","port":8765,)"
            R"("secret":"c2VjcmV0","pearPublicKey":")" + key + R"("})");
  // An empty optional drops the key altogether instead of writing null, so the object ends after
  // secret.
  EXPECT_EQ(pairing_payload_to_json(sample(std::nullopt)),
            R"({"v":1,"deviceId":"dev-1","name":"Desk \"A\"","host":"192.168.1.20","port":8765,)"
            R"("secret":"c2VjcmV0"})");
  // Sorting moves v from first to last and puts pearPublicKey between name and port.
  EXPECT_EQ(pairing_payload_to_sorted_json(sample(key)),
            R"({"deviceId":"dev-1","host":"192.168.1.20","name":"Desk \"A\"","pearPublicKey":")" +
                key + R"(","port":8765,"secret":"c2VjcmV0","v":1})");
  EXPECT_EQ(pairing_payload_to_sorted_json_pretty(sample(std::nullopt)),
            "{\n  \"deviceId\": \"dev-1\",\n  \"host\": \"192.168.1.20\",\n  \"name\": \"Desk "
            "\\\"A\\\"\",\n  \"port\": 8765,\n  \"secret\": \"c2VjcmV0\",\n  \"v\": 1\n}");
  EXPECT_EQ(pairing_payload_to_json_pretty(sample(std::nullopt)),
            "{\n  \"v\": 1,\n  \"deviceId\": \"dev-1\",\n  \"name\": \"Desk \\\"A\\\"\",\n  "
            "\"host\": \"192.168.1.20\",\n  \"port\": 8765,\n  \"secret\": \"c2VjcmV0\"\n}");
}

TEST(PairingPayload, EveryFormReadsBackAsAnIncomingPairing) {
  const PairingPayload p = sample(std::string(64, 'b'));
  for (const std::string& text :
       {pairing_payload_to_json(p), pairing_payload_to_json_pretty(p),
        pairing_payload_to_sorted_json(p), pairing_payload_to_sorted_json_pretty(p)}) {
    auto in = json::from_text<IncomingPairing>(text);
    // Ends the test on a failed parse, since the lines below dereference the result.
    ASSERT_TRUE(in) << text;
    EXPECT_EQ(in->deviceId, p.deviceId);
    EXPECT_EQ(in->name, p.name);
    EXPECT_EQ(in->host, p.host);
    EXPECT_EQ(in->port, p.port);
    EXPECT_EQ(in->secret, p.secret);
    EXPECT_EQ(in->pearPublicKey, p.pearPublicKey);
  }
}

}  // namespace
}  // namespace vyr_core
