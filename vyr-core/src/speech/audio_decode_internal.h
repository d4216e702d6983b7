#pragma once
// The pieces of the built-in decoder that tests check on their own.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "errors.h"

namespace vyr_core::speech::detail {

inline constexpr std::uint32_t kWavRate = 16000;

// Appends `frames` mono samples: per frame, the channels' samples converted to float and
// summed, divided by `channels`. `format` is the media library's sample format, packed
// (data[0] interleaved) or planar (data[c] per channel). False for a format it does not
// know.
bool mix_down(int format, const std::uint8_t* const* data, int frames, int channels,
              std::vector<float>& out);

// Linear resampling from `rate` (> 0) to 16000 Hz; the samples unchanged at 16000.
std::vector<float> resample_to_16k(std::span<const float> x, std::uint32_t rate);

// The 44-byte header for `n` samples.
std::array<std::uint8_t, 44> wav_header(std::uint32_t n);
// The 16-bit value of one sample: clamped to [-1, 1], times 32767, truncated.
std::int16_t wav_sample(float y);

// Writes header and samples through an 8 KiB buffer; context "create wav" when the file
// cannot be created, the bare error for a failed write.
Result<> write_wav(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace vyr_core::speech::detail
