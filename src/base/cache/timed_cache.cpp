/*
 * Saves cache entries to a byte stream and reads them back in a layout that does not depend on the
 * machine's byte order. WriteEntries builds the whole image in memory: the magic, an 8-byte count,
 * then the entries. ReadEntries takes the same fields in the same order through Reader, so the two
 * must change together. A value travels as a tag plus bytes, chosen by held type in EncodeAny and
 * by tag in DecodeAny. Stream failures raise CacheError, while the value codecs return false.
 */
#include "base/cache/timed_cache.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>

namespace base::cache::detail {

namespace {

constexpr char kMagic[4] = {'Q', 'T', 'C', '1'};

void PutU(std::string& out, std::uint64_t v, std::size_t width) { EncodeBits(v, width, out); }

class Reader {
 public:
  explicit Reader(std::istream& r) : r_(r) {}

  // Bytes returns exactly width bytes or throws, so the result of DecodeBits needs no check for
  // widths up to 8.
  std::uint64_t U(std::size_t width) {
    std::string b = Bytes(width);
    std::uint64_t v = 0;
    DecodeBits(b, width, v);
    return v;
  }
  std::string Bytes(std::uint64_t n) {
    // Read in bounded chunks so a corrupt length cannot allocate gigabytes up front.
    std::string out;
    char buf[4096];
    while (n > 0) {
      // A length of 5000 is read as 4096 and then 904 bytes.
      const auto chunk = static_cast<std::streamsize>(std::min<std::uint64_t>(n, sizeof buf));
      r_.read(buf, chunk);
      if (r_.gcount() != chunk) throw CacheError("cannot load items: unexpected end of input");
      out.append(buf, static_cast<std::size_t>(chunk));
      n -= static_cast<std::uint64_t>(chunk);
    }
    return out;
  }

 private:
  std::istream& r_;
};

}  // namespace

// Lowest byte first: 258 at width 2 becomes 02 01. Bits above the width are dropped, and width
// must not exceed 8.
void EncodeBits(std::uint64_t bits, std::size_t width, std::string& out) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

bool DecodeBits(const std::string& in, std::size_t width, std::uint64_t& bits) {
  if (in.size() != width || width > 8) return false;
  bits = 0;
  // Going through unsigned char keeps a byte such as 0x80 from being sign-extended into the higher
  // bits.
  for (std::size_t i = 0; i < width; ++i) bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return true;
}

// A 4-byte count, then a 4-byte length before each text: one text "ab" takes 4 + 4 + 2 = 10 bytes.
void EncodeStrings(const std::vector<std::string>& v, std::string& out) {
  PutU(out, v.size(), 4);
  for (const auto& s : v) {
    PutU(out, s.size(), 4);
    out += s;
  }
}

// On false, out may already hold the texts read so far.
bool DecodeStrings(const std::string& in, std::vector<std::string>& out) {
  std::size_t pos = 0;
  auto u32 = [&](std::uint64_t& v) {
    // pos never passes in.size(), so the subtraction cannot wrap; comparing what is left also
    // avoids overflow in pos + len.
    if (in.size() - pos < 4) return false;
    DecodeBits(in.substr(pos, 4), 4, v);
    pos += 4;
    return true;
  };
  std::uint64_t n = 0;
  if (!u32(n)) return false;
  out.clear();
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t len = 0;
    if (!u32(len) || in.size() - pos < len) return false;
    out.emplace_back(in, pos, len);
    pos += len;
  }
  // Bytes left over after the last text make the input invalid.
  return pos == in.size();
}

namespace {

template <class... T>
bool EncodeAnyOf(const std::any& v, EncodedValue& out) {
  // The type must match exactly, so the any_cast cannot give null. The fold stops at the first
  // success and gives false for a type not listed.
  return ((v.type() == typeid(T) && EncodeTyped<T>(*std::any_cast<T>(&v), out)) || ...);
}

template <class T>
bool DecodeAs(const EncodedValue& in, std::any& out) {
  T v{};
  // out is replaced only after a successful decode.
  if (!DecodeTyped<T>(in, v)) return false;
  out = std::move(v);
  return true;
}

}  // namespace

bool EncodeAny(const std::any& v, EncodedValue& out) {
  // long and long long are distinct types even at equal width, so both are listed. Plain char is
  // not, and gives false. A type added here needs its case in DecodeAny, or its saved values
  // cannot be read back.
  return EncodeAnyOf<bool, signed char, short, int, long, long long, unsigned char, unsigned short, unsigned int,
                     unsigned long, unsigned long long, float, double, std::string, std::vector<std::string>>(v, out);
}

bool DecodeAny(const EncodedValue& in, std::any& out) {
  switch (in.tag) {
    case kTag<bool>: return DecodeAs<bool>(in, out);
    case kTag<signed char>: return DecodeAs<signed char>(in, out);
    case kTag<short>: return DecodeAs<short>(in, out);
    case kTag<int>: return DecodeAs<int>(in, out);
    case kTag<long>: return DecodeAs<long>(in, out);
    case kTag<long long>: return DecodeAs<long long>(in, out);
    case kTag<unsigned char>: return DecodeAs<unsigned char>(in, out);
    case kTag<unsigned short>: return DecodeAs<unsigned short>(in, out);
    case kTag<unsigned int>: return DecodeAs<unsigned int>(in, out);
    case kTag<unsigned long>: return DecodeAs<unsigned long>(in, out);
    case kTag<unsigned long long>: return DecodeAs<unsigned long long>(in, out);
    case kTag<float>: return DecodeAs<float>(in, out);
    case kTag<double>: return DecodeAs<double>(in, out);
    case kTag<std::string>: return DecodeAs<std::string>(in, out);
    case kTag<std::vector<std::string>>: return DecodeAs<std::vector<std::string>>(in, out);
    default: return false;
  }
}

void WriteEntries(std::ostream& w, const std::vector<SavedEntry>& entries) {
  std::string out(kMagic, sizeof kMagic);
  PutU(out, entries.size(), 8);
  for (const auto& e : entries) {
    PutU(out, e.key.size(), 4);
    out += e.key;
    // Signed fields pass through unsigned: -1 is stored as eight ff bytes and read back as -1.
    PutU(out, static_cast<std::uint64_t>(e.expiration), 8);
    PutU(out, static_cast<std::uint64_t>(e.accessTime), 8);
    PutU(out, static_cast<std::uint64_t>(e.useCount), 8);
    PutU(out, e.value.tag, 1);
    PutU(out, e.value.bytes.size(), 4);
    out += e.value.bytes;
  }
  w.write(out.data(), static_cast<std::streamsize>(out.size()));
  // Flushing first brings out errors of buffered bytes before the stream is tested.
  w.flush();
  if (!w) throw CacheError("cannot save items: write failed");
}

std::vector<SavedEntry> ReadEntries(std::istream& r) {
  Reader in(r);
  if (in.Bytes(sizeof kMagic) != std::string(kMagic, sizeof kMagic))
    throw CacheError("cannot load items: not a saved cache");
  const std::uint64_t n = in.U(8);
  std::vector<SavedEntry> out;
  // Nothing is reserved from n, so a corrupt count runs into the end of input and throws instead
  // of allocating for it.
  for (std::uint64_t i = 0; i < n; ++i) {
    SavedEntry e;
    e.key = in.Bytes(in.U(4));
    e.expiration = static_cast<std::int64_t>(in.U(8));
    e.accessTime = static_cast<std::int64_t>(in.U(8));
    e.useCount = static_cast<std::int64_t>(in.U(8));
    e.value.tag = static_cast<std::uint8_t>(in.U(1));
    e.value.bytes = in.Bytes(in.U(4));
    out.push_back(std::move(e));
  }
  return out;
}

void WriteFile(const std::string& name, const std::vector<SavedEntry>& entries) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  if (!f) throw CacheError("cannot create " + name + ": " + std::strerror(errno));
  WriteEntries(f, entries);
  // Closed by hand because the destructor would hide a failure of the last write.
  f.close();
  if (!f) throw CacheError("cannot close " + name);
}

std::vector<SavedEntry> ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  if (!f) throw CacheError("cannot open " + name + ": " + std::strerror(errno));
  return ReadEntries(f);
}

}  // namespace base::cache::detail
