/*
 * Checks the exact JSON text that each sync event builder yields, one or two table rows per
 * builder, then the lookup of the kind. A single loop renders the events and compares whole
 * strings, so a renamed field, a missing null or a changed key order fails its row.
 */
#include "storage/sync_events.h"

#include <gtest/gtest.h>

#include "json/write.h"

namespace vyr_core::storage {
namespace {

TEST(SyncEvents, EveryKindHasItsFieldsInKeyOrder) {
  const struct {
    SyncEvent event;
    // The expected text has its keys sorted, not in argument order: sync_event_event_received("c",
    // "e") ends with "kind", while sync_event_peer_connected starts with it.
    const char* text;
  } cases[] = {
      {sync_event_peer_connected("p", std::nullopt, std::nullopt),
       R"({"kind":"peer-connected","pairingId":null,"peer":"p","phoneId":null})"},
      {sync_event_peer_connected("p", "pair", "phone"),
       R"({"kind":"peer-connected","pairingId":"pair","peer":"p","phoneId":"phone"})"},
      {sync_event_peer_auth_failed("p"), R"({"kind":"peer-auth-failed","peer":"p"})"},
      {sync_event_event_received("c", "e"),
       R"({"chatId":"c","eventId":"e","kind":"event-received"})"},
      {sync_event_event_authored("c", "e"),
       R"({"chatId":"c","eventId":"e","kind":"event-authored"})"},
      {sync_event_blob_arrived("h"), R"({"hash":"h","kind":"blob-arrived"})"},
      {sync_event_blob_progress("h", 0, 0),
       R"({"hash":"h","kind":"blob-progress","received":0,"total":0})"},
      {sync_event_blob_failed("h", "cancelled"),
       R"({"hash":"h","kind":"blob-failed","reason":"cancelled"})"},
      {sync_event_peer_disconnected("p"), R"({"kind":"peer-disconnected","peer":"p"})"},
      {sync_event_peer_error("p", "m"), R"({"kind":"peer-error","message":"m","peer":"p"})"},
      {sync_event_server_started("127.0.0.1:1"),
       R"({"addr":"127.0.0.1:1","kind":"server-started"})"},
      {sync_event_server_stopped(), R"({"kind":"server-stopped"})"},
      {sync_event_server_error("m"), R"({"kind":"server-error","message":"m"})"},
      {sync_event_pair_requested("s", "p", "i", "n", "123"),
       R"({"kind":"pair-requested","peer":"p","phoneId":"i","phoneName":"n","safetyCode":"123","sessionId":"s"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_json_text(c.event), c.text);
  }
  EXPECT_EQ(sync_event_kind(sync_event_server_stopped()), "server-stopped");
  // A JSON null has no "kind" to look up; the answer must be an empty view, not a failure.
  EXPECT_EQ(sync_event_kind(json::Value(nullptr)), "");
}

}  // namespace
}  // namespace vyr_core::storage
