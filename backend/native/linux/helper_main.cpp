/*
 * Reads standard input to its end, runs the request and writes one reply line, turning failures
 * and standard exceptions into an `error` object.
 */
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>

#include "common/utf16.h"
#include "native/linux/helper.h"

int main() {
  using namespace lumen;
  std::string reply;
  try {
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    auto outcome = native::helper::run(input);
    reply = outcome ? *outcome : "{\"error\":" + common::quote(common::to_valid_utf8(outcome.error())) + "}";
  } catch (const std::exception& e) {
    reply = "{\"error\":" + common::quote(common::to_valid_utf8(e.what())) + "}";
  }
  // Written by length, so the reply needs no terminator.
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
