// Dictation on Linux: the desktop's default microphone through PulseAudio (or PipeWire's PulseAudio service),
// decoded as it arrives so that the end of the utterance ends the recording.
#include "native/linux/dictation.h"

#include <dlfcn.h>
#include <pocketsphinx.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/json.h"
#include "common/utf16.h"
#include "native/linux/helper.h"

namespace lumen::native::helper {
namespace {

// One sentence for all the ways the recogniser can be absent: no library, a missing entry point,
// or incomplete model files.
const std::string kInstall =
    "Install offline speech recognition to dictate: the Debian packages libpocketsphinx3 and "
    "pocketsphinx-en-us";
constexpr const char* kModelFolder = "/usr/share/pocketsphinx/model/en-us";

// Samples per second, one channel. The two limits below therefore count samples, not bytes: 20 s
// is 320000 and 38 s is 608000.
constexpr int kRate = 16000;
// Nothing said within this much audio ends the dictation with no text.
constexpr size_t kInitialSilence = size_t{20} * kRate;
// An utterance that never pauses is cut here, well inside the runner's limit for the whole run.
constexpr size_t kLongest = size_t{38} * kRate;

// The recogniser's entry points, found at run time.
struct Sphinx {
  // Owned handle. The pointers below lead into this library and are valid only while it stays
  // open.
  void* library = nullptr;
  // decltype takes the exact signature from the header without using the function, so the helper
  // gets no link-time dependency on the library.
  decltype(&cmd_ln_init) cmd_ln_init_ = nullptr;
  decltype(&cmd_ln_free_r) cmd_ln_free_ = nullptr;
  decltype(&ps_args) args = nullptr;
  decltype(&ps_init) init = nullptr;
  decltype(&ps_free) free = nullptr;
  decltype(&ps_start_utt) start = nullptr;
  decltype(&ps_process_raw) process = nullptr;
  decltype(&ps_end_utt) end = nullptr;
  decltype(&ps_get_hyp) hypothesis = nullptr;
  decltype(&ps_get_in_speech) in_speech = nullptr;

  // The decoder and its configuration must be freed before this runs, because the functions that
  // free them live in the library being closed.
  ~Sphinx() {
    if (library != nullptr) dlclose(library);
  }
};

// Leaves `out` null and returns false when the library lacks the symbol. The header's type is
// trusted by the cast, so `name` must match the function that F was taken from.
template <typename F>
bool find(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

std::expected<std::unique_ptr<Sphinx>, std::string> load_sphinx() {
  auto s = std::make_unique<Sphinx>();
  // RTLD_NOW makes unresolved dependencies fail here instead of in the middle of a recording.
  s->library = dlopen("libpocketsphinx.so.3", RTLD_NOW | RTLD_LOCAL);
  if (s->library == nullptr) return std::unexpected(kInstall);
  // cmd_ln_* live in sphinxbase, which the recogniser's library depends on; dlsym on the handle searches it
  // too.
  if (!find(s->library, "cmd_ln_init", s->cmd_ln_init_) ||
      !find(s->library, "cmd_ln_free_r", s->cmd_ln_free_) || !find(s->library, "ps_args", s->args) ||
      !find(s->library, "ps_init", s->init) || !find(s->library, "ps_free", s->free) ||
      !find(s->library, "ps_start_utt", s->start) || !find(s->library, "ps_process_raw", s->process) ||
      !find(s->library, "ps_end_utt", s->end) || !find(s->library, "ps_get_hyp", s->hypothesis) ||
      !find(s->library, "ps_get_in_speech", s->in_speech)) {
    // Returning destroys `s`, which closes the library again.
    return std::unexpected(kInstall);
  }
  return s;
}

bool model_installed() {
  namespace fs = std::filesystem;
  const fs::path folder = kModelFolder;
  std::error_code ec;
  // The error_code overloads turn a missing or unreadable path into false; the plain ones would
  // throw.
  return fs::is_directory(folder / "en-us", ec) && fs::is_regular_file(folder / "en-us.lm.bin", ec) &&
         fs::is_regular_file(folder / "cmudict-en-us.dict", ec);
}

}  // namespace

std::expected<std::string, std::string> recognise_utterance(const AudioSource& source) {
  namespace fs = std::filesystem;
  const fs::path folder = kModelFolder;
  if (!model_installed()) return std::unexpected(kInstall);
  auto sphinx = load_sphinx();
  if (!sphinx) return std::unexpected(sphinx.error());
  // Refers into the pointer held by `sphinx`, which outlives the decoder and configuration freed
  // at the end.
  Sphinx& s = **sphinx;
  const std::string hmm = (folder / "en-us").string(), lm = (folder / "en-us.lm.bin").string(),
                    dict = (folder / "cmudict-en-us.dict").string();
  // The option list is variadic and must end with the null pointer. The log goes to /dev/null, and
  // the paths are named strings so that their characters outlive the call.
  cmd_ln_t* config = s.cmd_ln_init_(nullptr, s.args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                    dict.c_str(), "-logfn", "/dev/null", nullptr);
  if (config == nullptr) return std::unexpected(std::string("The speech recogniser could not be set up"));
  ps_decoder_t* decoder = s.init(config);
  if (decoder == nullptr) {
    // ps_init does not take over the caller's configuration, so it is freed here as well as on the
    // normal way out.
    s.cmd_ln_free_(config);
    return std::unexpected(std::string("The speech model could not be loaded"));
  }
  std::expected<std::string, std::string> result = std::string();
  // A tenth of a second, 1600 samples, which is also how often the end conditions below are
  // checked.
  std::vector<int16_t> buffer(kRate / 10);
  size_t total = 0;
  bool heard = false;
  s.start(decoder);
  for (;;) {
    auto got = source(buffer);
    if (!got) {
      result = std::unexpected(got.error());
      break;
    }
    if (*got == 0) break;
    // The two FALSE arguments ask for the search to run now and say that this block is only part
    // of the utterance.
    s.process(decoder, buffer.data(), *got, FALSE, FALSE);
    total += *got;
    const bool speaking = s.in_speech(decoder) != 0;
    // Latches once speech is detected. With blocks of silence, speech, silence, `heard` goes
    // false, true, true, and the third block ends the loop because `speaking` has dropped again.
    heard = heard || speaking;
    if (heard && !speaking) break;  // the pause after the utterance
    if (!heard && total >= kInitialSilence) break;
    // Unlike the silence limit, this also applies while someone is speaking; `heard` stays set, so
    // the words so far are still returned.
    if (total >= kLongest) break;
  }
  // Must come before the hypothesis is read, since it finishes the search over the last frames. A
  // failed source passes through here too.
  s.end(decoder);
  // A source failure keeps its message, and audio without detected speech stays "" whatever the
  // decoder might guess.
  if (result && heard) {
    int32 score = 0;
    const char* words = s.hypothesis(decoder, &score);
    // The words belong to the decoder, so they are copied before it is freed. Null means that
    // nothing was recognised.
    result = words != nullptr ? std::string(words) : std::string();
  }
  s.free(decoder);
  s.cmd_ln_free_(config);
  return result;
}

std::expected<std::string, std::string> recognise_samples(std::span<const int16_t> samples) {
  size_t at = 0;
  return recognise_utterance([&](std::span<int16_t> buffer) -> std::expected<size_t, std::string> {
    // For 4000 samples the calls return 1600, 1600, 800 and then 0, which ends the recognition
    // loop if no pause did so earlier.
    const size_t n = std::min(buffer.size(), samples.size() - at);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
    at += n;
    return n;
  });
}

Outcome dictate(const common::JsonValue& request) {
  std::string wanted(common::string_member(request, "text"));
  std::string lower = wanted;
  // tolower is undefined for negative values other than EOF, so bytes above 127 must arrive as
  // unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!lower.empty() && lower != "automatic" && lower != "en-us") {
    return std::unexpected("No offline speech model is installed for " + common::to_valid_utf8(wanted) +
                           ". Choose Automatic or en-US for dictation.");
  }
  // Said before the microphone is opened, as a missing recogniser is the likelier trouble and needs no sound.
  if (!model_installed() || !load_sphinx()) return std::unexpected(kInstall);
  pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  // Small fragments so the end of the utterance is noticed promptly.
  pa_buffer_attr attributes{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                            static_cast<uint32_t>(-1), kRate / 10 * 2};
  int error = 0;
  // The null server and device select the user's defaults. The fragment size in `attributes` is in
  // bytes: 1600 samples of 2 bytes make 3200, one recognition buffer.
  pa_simple* microphone = pa_simple_new(nullptr, "Lumen", PA_STREAM_RECORD, nullptr, "Dictation", &spec,
                                        nullptr, &attributes, &error);
  if (microphone == nullptr) {
    return std::unexpected("The microphone could not be opened (" + std::string(pa_strerror(error)) +
                           "). Check that a microphone is connected and the sound service is running.");
  }
  auto text = recognise_utterance([&](std::span<int16_t> buffer) -> std::expected<size_t, std::string> {
    int failure = 0;
    // Blocks until the whole buffer is filled, so a successful read never reports 0; a live
    // recording ends by a pause, a limit or a failure.
    if (pa_simple_read(microphone, buffer.data(), buffer.size_bytes(), &failure) < 0) {
      return std::unexpected("The microphone stopped working (" + std::string(pa_strerror(failure)) + ")");
    }
    return buffer.size();
  });
  // Released before the result is examined, so a failed recognition closes the microphone too.
  pa_simple_free(microphone);
  if (!text) return std::unexpected(text.error());
  return "{\"text\":" + common::quote(common::to_valid_utf8(*text)) + "}";
}

}  // namespace lumen::native::helper
