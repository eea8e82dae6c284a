#pragma once
// Terminal output as text: browsers drop a WebSocket whose text frame is not valid UTF-8, and
// terminal output is bytes (a character may be cut between two reads, `cat` of a binary or of a
// Latin-1 log prints bytes that are no UTF-8 at all).
//
// Utf8Stream turns a byte stream into valid UTF-8 piece by piece: a sequence cut at the end of a
// piece waits for the next one, and bytes that can never form a character become U+FFFD, one per
// maximal invalid subsequence, as browsers' own decoders do (WHATWG Encoding, "UTF-8 decode").
#include <cstddef>
#include <string>
#include <string_view>

namespace server::machine {

class Utf8Stream {
 public:
  // Appends the valid text of `bytes` to `out`; an incomplete sequence at the end is held back.
  void Feed(std::string_view bytes, std::string& out);
  // The stream ended: a held-back sequence becomes U+FFFD.
  void Finish(std::string& out);
  // Bytes held back (at most 3).
  std::size_t Held() const { return held_; }

 private:
  void Reset() {
    held_ = 0;
    need_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
  }

  char seq_[4] = {};
  std::size_t held_ = 0;  // bytes of the sequence under way
  std::size_t need_ = 0;  // its continuation bytes still to come
  unsigned char lower_ = 0x80, upper_ = 0xBF;  // allowed range of the next continuation byte
};

// The whole text at once: `bytes` with every invalid part replaced by U+FFFD.
std::string ToValidUtf8(std::string_view bytes);

}  // namespace server::machine
