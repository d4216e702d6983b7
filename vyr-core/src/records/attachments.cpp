/*
 * Forwards both typed lists to json_value_put, so that callers can add them to an object through
 * attachments.h without including json/helpers.h themselves.
 */
#include "records/attachments.h"

#include "json/helpers.h"

namespace vyr_core {

void json_value_put_checklist_items(json::Value& object, std::string_view key,
                                    const std::vector<ChecklistItem>& items) {
  json::json_value_put(object, key, items);
}

void json_value_put_file_attachments(json::Value& object, std::string_view key,
                                     const std::vector<FileAttachment>& attachments) {
  json::json_value_put(object, key, attachments);
}

}  // namespace vyr_core
