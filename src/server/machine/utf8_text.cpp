#include "server/machine/utf8_text.hpp"

#include "base/utils/strings.hpp"

namespace server::machine {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void Utf8Stream::Feed(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (need_ == 0) {
      if (b < 0x80) {
        std::size_t j = i + 1;
        while (j < n && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
        out.append(bytes.data() + i, j - i);
        i = j;
        continue;
      }
      const base::utils::Utf8Lead lead = base::utils::Utf8LeadOf(b);
      if (lead.length == 0) {
        out += kReplacement;  // a continuation byte without a lead, or a byte never used
        ++i;
        continue;
      }
      need_ = static_cast<std::size_t>(lead.length) - 1;
      lower_ = lead.lo;
      upper_ = lead.hi;
      seq_[0] = static_cast<char>(b);
      held_ = 1;
      ++i;
      continue;
    }
    if (b < lower_ || b > upper_) {
      // The sequence so far is one invalid part; this byte starts afresh.
      out += kReplacement;
      Reset();
      continue;
    }
    lower_ = 0x80;
    upper_ = 0xBF;
    seq_[held_++] = static_cast<char>(b);
    ++i;
    if (--need_ == 0) {
      out.append(seq_, held_);
      held_ = 0;
    }
  }
}

void Utf8Stream::Finish(std::string& out) {
  if (held_ > 0) out += kReplacement;
  Reset();
}

std::string ToValidUtf8(std::string_view bytes) {
  Utf8Stream s;
  std::string out;
  s.Feed(bytes, out);
  s.Finish(out);
  return out;
}

}  // namespace server::machine
