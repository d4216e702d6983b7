// The image viewer's commands: an image blob's bytes with the type of its real format, a
// copy of it where the user chose, and the decoded picture on the system clipboard.
#include <string>

#include <fmt/format.h>

#include "app/app_state.h"
#include "commands/blob_helpers.h"
#include "commands/device_families.h"
#include "image/image_decode.h"
#include "os/file_handle.h"

namespace vyr_desktop {
namespace {

boost::asio::awaitable<CommandOutcome> image_view(CommandContext ctx, CommandArgs args) {
  auto image = load_local_image(*ctx.state, args.get<std::string>("hash"));
  if (!image) co_return std::unexpected(image.error().message());
  co_return image_data_to_json(image_data_of(*image));
}

// The blob's own bytes, whatever extension `dest` has. `dest` is written in place: it is
// the user's file outside the data directory, and a failed write leaves what was written.
boost::asio::awaitable<CommandOutcome> save_image(CommandContext ctx, CommandArgs args) {
  auto image = load_local_image(*ctx.state, args.get<std::string>("hash"));
  if (!image) co_return std::unexpected(image.error().message());
  const auto& dest = args.get<std::string>("dest");
  auto written = [&]() -> vc::Result<> {
    auto file = vc::files::FileHandle::create_write(dest, vc::files::kUserFile);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto r = file->write_all(image->bytes); !r) return r;
    return file->close();
  }();
  if (!written)
    co_return std::unexpected(fmt::format("write {}: {}", dest, written.error().cause()));
  co_return CommandOutcome("null");
}

// Decoded as the recognised format; the decoder reads the dimensions first and refuses a
// picture over its limit before allocating anything for it.
boost::asio::awaitable<CommandOutcome> copy_image(CommandContext ctx, CommandArgs args) {
  auto image = load_local_image(*ctx.state, args.get<std::string>("hash"));
  if (!image) co_return std::unexpected(image.error().message());
  auto picture = vc::image::decode_image_rgba(image->bytes, image->format);
  if (!picture) co_return std::unexpected(picture.error().message());
  if (!ctx.app) co_return std::unexpected(std::string("clipboard: no clipboard is available"));
  auto refused =
      ctx.app->clipboard_write_image(picture->width, picture->height, std::move(picture->pixels));
  if (refused) co_return std::unexpected("clipboard: " + *refused);
  co_return CommandOutcome("null");
}

}  // namespace

void register_image_commands(CommandRegistry& registry) {
  registry.add("image_view", image_view);
  registry.add("save_image", save_image);
  registry.add("copy_image", copy_image);
}

}  // namespace vyr_desktop
