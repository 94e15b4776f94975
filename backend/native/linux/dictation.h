// One spoken utterance to text with the offline recogniser (pocketsphinx and its US English model), loaded at
// run time so that the helper works without it and can say what to install.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace lumen::native::helper {

// Where the audio comes from: fills `buffer` with 16 kHz mono 16-bit samples, returns how many (0 at the
// end), or the failure's sentence.
using AudioSource = std::function<std::expected<size_t, std::string>(std::span<int16_t> buffer)>;

// Recognises the first utterance `source` gives. Nothing heard within the first 20 s of audio gives "".
std::expected<std::string, std::string> recognise_utterance(const AudioSource& source);

// Recognises samples already in memory (16 kHz mono) through the same decoder.
std::expected<std::string, std::string> recognise_samples(std::span<const int16_t> samples);

}  // namespace lumen::native::helper
