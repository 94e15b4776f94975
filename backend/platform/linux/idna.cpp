// IDNA through libidn2 (Linux).
#include <idn2.h>

#include "common/url_internal.h"

namespace lumen::common::url_internal {

std::optional<std::string> idna_label_to_ascii(const std::string& label, bool in_bidi_domain,
                                               bool has_deviation) {
  auto lookup = [&label](int flags, std::string& result) {
    char* out = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()),
                                  reinterpret_cast<uint8_t**>(&out), flags);
    if (rc == IDN2_OK) {
      result = out;
      idn2_free(out);
    }
    return rc;
  };
  std::string result;
  // Non-transitional processing keeps ß and ς and checks joiners and bidi, as browsers do.
  const int rc = lookup(IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT, result);
  if (rc == IDN2_OK) return result;
  // libidn2 then also applies IDNA2008's narrower repertoire and its CONTEXTO rules, which reject names such
  // as U+2603 that UTS #46 (and so every browser) accepts. Its transitional mode skips those checks, and
  // without deviation characters it maps exactly as non-transitional processing does. It also skips the bidi
  // rule, so names with right-to-left text are not retried: rejecting one of those is safer than accepting
  // a name a browser would refuse.
  const bool repertoire_only =
      rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE || rc == IDN2_UNASSIGNED;
  if (!repertoire_only || in_bidi_domain || has_deviation) return std::nullopt;
  if (lookup(IDN2_TRANSITIONAL | IDN2_NFC_INPUT, result) != IDN2_OK) return std::nullopt;
  return result;
}

}  // namespace lumen::common::url_internal
