// The SMS sink's request parser and form decoder, the one reader fed straight from a socket.
// The input is fed in pieces of sizes taken from its first byte, as a socket delivers it; every
// request that completes is checked, and its query and body go through the form decoder.
#include "http.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

void checkForm(std::string_view text) {
  auto form = tallix::parseForm(text);
  size_t decoded = 0;
  for (const auto& [name, value] : form) decoded += name.size() + value.size();
  // Decoding never grows the text, and every pair came from a piece of it.
  QV_FUZZ_CHECK(decoded <= text.size());
  // Encoding what was decoded reads back the same pairs.
  std::string again;
  for (const auto& [name, value] : form) {
    again += tallix::percentEncode(name) + "=" + tallix::percentEncode(value) + "&";
  }
  auto reread = tallix::parseForm(again);
  QV_FUZZ_CHECK(reread.size() == form.size());
  for (size_t i = 0; i < form.size(); ++i) {
    QV_FUZZ_CHECK(reread[i] == form[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  std::string_view input = qv::fuzz::asText(data + 1, size - 1);
  tallix::Limits limits{1024, 20, 4096};
  tallix::RequestParser parser(limits);
  size_t requests = 0;
  while (!input.empty()) {
    std::string_view chunk = input.substr(0, piece);
    input.remove_prefix(chunk.size());
    auto state = parser.feed(chunk);
    while (state == tallix::RequestParser::State::complete) {
      tallix::Request r = parser.take();
      ++requests;
      QV_FUZZ_CHECK(!r.method.empty());
      QV_FUZZ_CHECK(r.body.size() <= limits.maxBody);
      QV_FUZZ_CHECK(r.headers.size() <= limits.maxHeaders);
      QV_FUZZ_CHECK(r.path.find('\0') == std::string::npos);
      QV_FUZZ_CHECK(r.target == "*" || r.path.front() == '/');
      for (const auto& h : r.headers) {
        for (char c : h.name) QV_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
      }
      checkForm(r.query);
      checkForm(r.body);
      (void)r.keepAlive();
      state = parser.state();
    }
    if (state == tallix::RequestParser::State::failed) {
      int status = parser.errorStatus();
      QV_FUZZ_CHECK(status == 400 || status == 411 || status == 413 || status == 431 ||
                    status == 501 || status == 505);
      QV_FUZZ_CHECK(parser.feed("GET / HTTP/1.1\r\n\r\n") == tallix::RequestParser::State::failed);
      break;
    }
  }
  // Every complete request took at least its request line from the input.
  QV_FUZZ_CHECK(requests * 14 <= size);
  return 0;
}
